// Program.execute and Program.execute_many. Bulk execution holds strong
// references to the demand objects (they are immutable) and shared use of
// the program while the interpreter lock is released; workers see only
// native demands and the registry, never a Python object.
#include "ext/convert.h"
#include "ext/demand.h"
#include "ext/interpreter_lock.h"
#include "ext/native.h"
#include "ext/program.h"

#include "core/batch.h"

#include <cstdint>
#include <exception>
#include <vector>

namespace varnel::ext {
namespace {

// A float for a value, a new reference to the marker for anything undefined.
Ref map_result(const ProcessResult& result, PyObject* undefined) {
    if (result.is_value()) return Ref::steal(PyFloat_FromDouble(result.number()));
    return Ref::borrow(undefined);
}

Ref execute(PyObject* self, const FastArgs& call) {
    static const Signature<2> sig{"Program.execute", {"demand", "undefined"}};
    auto [demand, undefined] = sig.match(call);
    ProgramState& state = program_state(self);
    SharedUse use(state.borrow);
    const UnitaryDemand& d = convert_arg("demand", [&]() -> const UnitaryDemand& { return to_unitary_demand(demand); });
    return map_result(state.program.execute(d.view()), undefined);
}

// The demands of one bulk call: owned references keep the objects (and so
// their native demands) alive whatever other threads do to the sequence.
struct DemandBatch {
    std::vector<Ref> owners;
    std::vector<const UnitaryDemand*> demands;

    static DemandView at(const void* batch, std::size_t i) noexcept {
        return static_cast<const DemandBatch*>(batch)->demands[i]->view();
    }
};

DemandBatch collect_demands(PyObject* sequence) {
    if (PyUnicode_Check(sequence)) raise(PyExc_TypeError, "a str is not a sequence of demands");
    if (!PySequence_Check(sequence)) raise_wrong_type(sequence, "Sequence");
    Ref fast = Ref::steal(PySequence_Fast(sequence, "expected a sequence of UnitaryDemand"));
    // From here on no Python code runs until the batch is complete, so the
    // items cannot change under the loop.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    PyObject** items = PySequence_Fast_ITEMS(fast.get());
    PyTypeObject* const demand_type = unitary_demand_type();  // final: no subclass to allow for
    DemandBatch batch;
    batch.owners.reserve(static_cast<std::size_t>(n));
    batch.demands.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!Py_IS_TYPE(items[i], demand_type)) raise_wrong_type(items[i], "UnitaryDemand");
        batch.owners.push_back(Ref::borrow(items[i]));
        batch.demands.push_back(&unitary_demand_value(items[i]));
    }
    return batch;
}

constexpr Signature<2> kExecuteMany{"Program.execute_many", {"demands", "undefined"}};

Ref execute_many(PyObject* self, const FastArgs& call) {
    auto [demands, undefined] = kExecuteMany.match(call);
    ProgramState& state = program_state(self);
    SharedUse use(state.borrow);
    const DemandBatch batch = convert_arg("demands", [&] { return collect_demands(demands); });
    const std::size_t n = batch.demands.size();
    std::vector<double> values(n);
    std::vector<std::uint8_t> defined(n);
    if (n > 0) {
        // Resolved under the interpreter lock, where fork() is called: no child
        // can be forked while a pricing thread holds the plan's mutex.
        const std::shared_ptr<const plan::Plan> plan = state.program.plan();
        BatchOutcome outcome;
        {
            WithoutInterpreterLock unlocked;
            outcome = price_batch(*plan, n, &batch, &DemandBatch::at, BatchOutput{values.data(), defined.data()});
        }
        if (!outcome.complete()) std::rethrow_exception(outcome.failure);
    }
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i) {
        Ref item = defined[i] ? Ref::steal(PyFloat_FromDouble(values[i])) : Ref::borrow(undefined);
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
}

}  // namespace

PyMethodDef program_execute_method() {
    return fastcall_method<execute>(
        "execute",
        "execute($self, demand, undefined)\n--\n\n"
        "Execute the program on a given unitary demand.  The value of `undefined`\n"
        "is any Python object which is passed back when the program returns\n"
        "Undefined.");
}

PyMethodDef program_execute_many_method() {
    return fastcall_method<execute_many>(
        kExecuteMany.name(),
        method_doc<kExecuteMany,
                   "Execute the program on every unitary demand of the sequence `demands`\n"
                   "and return a new list of the results, in the order of the demands: a\n"
                   "float, or the object `undefined` itself where the program returns\n"
                   "Undefined.  The demands are priced in parallel, with the interpreter\n"
                   "lock released.">);
}

}  // namespace varnel::ext
