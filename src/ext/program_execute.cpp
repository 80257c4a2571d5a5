// Program.execute and Program.execute_many. Bulk execution holds strong
// references to the demand objects (they are immutable) and shared use of
// the program while the interpreter lock is released; workers see only
// native demands and the registry, never a Python object.
#include "ext/convert.h"
#include "ext/demand.h"
#include "ext/native.h"
#include "ext/program.h"

#include "core/pool.h"
#include "core/process.h"

#include <atomic>
#include <vector>

namespace varnel::ext {
namespace {

// A float for a value, a new reference to the marker for anything undefined.
Ref map_result(ProcessResult result, PyObject* undefined) {
    if (result.is_value()) return Ref::steal(PyFloat_FromDouble(result.number()));
    return Ref::borrow(undefined);
}

Ref execute(PyObject* self, const FastArgs& call) {
    static const Signature<2> sig{"Program.execute", {"demand", "undefined"}};
    auto [demand, undefined] = sig.match(call);
    ProgramState& program = program_state(self);
    SharedUse use(program.borrow);
    const UnitaryDemand& d = convert_arg("demand", [&]() -> const UnitaryDemand& { return to_unitary_demand(demand); });
    return map_result(program.vm.execute(d, program.procedure_index), undefined);
}

// The demands of one bulk call: owned references keep the objects (and so
// their native demands) alive whatever other threads do to the sequence.
struct DemandBatch {
    std::vector<Ref> owners;
    std::vector<const UnitaryDemand*> demands;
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

struct Outcome {
    double value;
    bool defined;
};

class WithoutInterpreterLock {
public:
    WithoutInterpreterLock() noexcept : state_(PyEval_SaveThread()) {}
    ~WithoutInterpreterLock() { PyEval_RestoreThread(state_); }
    WithoutInterpreterLock(const WithoutInterpreterLock&) = delete;
    WithoutInterpreterLock& operator=(const WithoutInterpreterLock&) = delete;

private:
    PyThreadState* state_;
};

// Runs on the pool's threads: no Python object may be touched here.
bool evaluate(const VM& vm, ProcedureIndex entry, const std::vector<const UnitaryDemand*>& demands,
              std::vector<Outcome>& outcomes) noexcept {
    std::atomic<bool> failed{false};
    auto body = [&](std::size_t begin, std::size_t end) noexcept {
        for (std::size_t i = begin; i < end; ++i) {
            try {
                const ProcessResult result = vm.execute(*demands[i], entry);
                outcomes[i] = Outcome{result.number(), result.is_value()};
            } catch (...) {  // allocation failure inside the engine
                failed.store(true, std::memory_order_relaxed);
            }
        }
    };
    // A caller with a small stack leaves the demands to the workers, so that
    // every demand is priced with the same stack budget.
    parallel_for(demands.size(), body, thread_stack_holds_budget() ? Caller::Works : Caller::Waits);
    return !failed.load();
}

Ref execute_many(PyObject* self, const FastArgs& call) {
    static const Signature<2> sig{"Program.execute_many", {"demands", "undefined"}};
    auto [demands, undefined] = sig.match(call);
    ProgramState& program = program_state(self);
    SharedUse use(program.borrow);
    const DemandBatch batch = convert_arg("demands", [&] { return collect_demands(demands); });
    const std::size_t n = batch.demands.size();
    std::vector<Outcome> outcomes(n);
    if (n > 0) {
        bool complete;
        {
            WithoutInterpreterLock unlocked;
            complete = evaluate(program.vm, program.procedure_index, batch.demands, outcomes);
        }
        if (!complete) throw std::bad_alloc();
    }
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i) {
        Ref item = outcomes[i].defined ? Ref::steal(PyFloat_FromDouble(outcomes[i].value)) : Ref::borrow(undefined);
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
    return fastcall_method<execute_many>("execute_many", "execute_many($self, demands, undefined)\n--\n\n");
}

}  // namespace varnel::ext
