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
            outcome = price_batch(*plan, n, &batch, &DemandBatch::at, BatchOutput{values.data(), defined.data()},
                                  DemandBatch::kAccess);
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
