// Program.explain: the engine's explanation of one demand as plain Python
// data (dicts, lists, str, float, int, None), so that json.dumps takes it.
// Steps nest through their "steps" lists down to kMaxNestedLevel; a step at
// that level lists everything below it flat, in execution order, so the
// structure stays shallow enough for recursive consumers whatever the
// execution's depth.
#include "ext/convert.h"
#include "ext/datetime_convert.h"
#include "ext/demand.h"
#include "ext/explained_step.h"
#include "ext/native.h"
#include "ext/program.h"

#include "core/explain.h"

#include <string>
#include <vector>

namespace varnel::ext {
namespace {

constexpr std::uint32_t kMaxNestedLevel = 100;

Ref text(std::string_view s) {
    // Cuts made by the engine fall on character boundaries; "replace" keeps
    // any other malformed byte from failing the whole explanation.
    return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

Ref number(double v) { return Ref::steal(PyFloat_FromDouble(v)); }

Ref optional_number(std::optional<double> v) { return v ? number(*v) : none(); }

// Attribute values as JSON takes them: numbers and strings as they are,
// durations as str(timedelta), date-times in ISO format, references as
// the "(name, id)" text that ExternalObject.from_reference_string reads.
Ref attribute_value(const ValueView& v) {
    switch (v.kind) {
        case TypedKind::Number: return number(v.number);
        case TypedKind::Str: return text(v.text);
        case TypedKind::Duration: return Ref::steal(PyObject_Str(timedelta_to_py(BareTimeDelta{v.micros}).get()));
        case TypedKind::DateTime:
            return Ref::steal(PyObject_CallMethod(datetime_to_py(BareDateTime{v.micros}).get(), "isoformat", nullptr));
        case TypedKind::Reference: {
            Ref name = text(v.text);
            return Ref::steal(PyUnicode_FromFormat("(%U, %llu)", name.get(), static_cast<unsigned long long>(v.id)));
        }
    }
    raise(PyExc_SystemError, "unknown typed value kind");
}

Ref detail_value(const ExplainedDetail& detail) {
    struct Convert {
        Ref operator()(std::monostate) const { return none(); }
        Ref operator()(double v) const { return number(v); }
        Ref operator()(std::uint64_t v) const { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }
        Ref operator()(std::string_view v) const { return text(v); }
        Ref operator()(const ValueView& v) const { return attribute_value(v); }
        Ref operator()(const std::vector<std::uint64_t>& positions) const {
            Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(positions.size())));
            for (std::size_t i = 0; i < positions.size(); ++i) {
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), (*this)(positions[i]).release());
            }
            return list;
        }
        Ref operator()(const std::vector<NamedNumber>& variables) const {
            Ref dict = Ref::steal(PyDict_New());
            for (const NamedNumber& v : variables) {
                if (PyDict_SetItem(dict.get(), text(v.name).get(), optional_number(v.value).get()) < 0) throw PyErrorSet{};
            }
            return dict;
        }
    };
    return std::visit(Convert{}, detail);
}

void set_item(PyObject* dict, const char* key, const Ref& value) {
    if (PyDict_SetItemString(dict, key, value.get()) < 0) throw PyErrorSet{};
}

void set_item(PyObject* dict, std::string_view key, const Ref& value) {
    if (PyDict_SetItem(dict, text(key).get(), value.get()) < 0) throw PyErrorSet{};
}

Ref reason(const std::string& text_of_reason, bool has_number) { return has_number ? none() : text(text_of_reason); }

void set_details(PyObject* dict, const ExplainedStep& step) {
    for (const auto& [key, value] : step.details) set_item(dict, key, detail_value(value));
}

Ref step_dict(const ExplainedStep& step, const Ref& substeps) {
    Ref dict = Ref::steal(PyDict_New());
    set_item(dict.get(), "index", Ref::steal(PyLong_FromUnsignedLongLong(step.index)));
    set_item(dict.get(), "kind", text(step.kind));
    set_item(dict.get(), "level", Ref::steal(PyLong_FromUnsignedLong(step.level)));
    set_item(dict.get(), "result", optional_number(step.result));
    set_item(dict.get(), "reason", reason(step.reason, step.result.has_value()));
    set_details(dict.get(), step);
    if (step.omitted > 0) set_item(dict.get(), "omitted", Ref::steal(PyLong_FromUnsignedLongLong(step.omitted)));
    if (step.truncated) set_item(dict.get(), "truncated", Ref::borrow(Py_True));
    set_item(dict.get(), "steps", substeps);
    return dict;
}

// The top step with its sub-steps nested, or None when nothing ran. Built
// in one pass over the steps in execution order: `lists[l]` is the "steps"
// list of the open step at level l.
Ref step_tree(const std::vector<ExplainedStep>& steps) {
    if (steps.empty()) return none();
    std::vector<Ref> lists;
    Ref top;
    for (const ExplainedStep& step : steps) {
        Ref substeps = Ref::steal(PyList_New(0));
        Ref dict = step_dict(step, substeps);
        const std::uint32_t level = step.level;
        if (level == 0) {
            top = dict;
        } else if (PyList_Append(lists[std::min(level - 1, kMaxNestedLevel)].get(), dict.get()) < 0) {
            throw PyErrorSet{};
        }
        if (level <= kMaxNestedLevel) {
            lists.resize(level + 1);
            lists[level] = std::move(substeps);
        }
    }
    return top;
}

}  // namespace

Ref step_signature(const ExplainedStep& step) {
    Ref dict = Ref::steal(PyDict_New());
    set_item(dict.get(), "index", Ref::steal(PyLong_FromUnsignedLongLong(step.index)));
    set_item(dict.get(), "kind", text(step.kind));
    if (step.kind == "constant") set_item(dict.get(), "result", optional_number(step.result));
    if (step.kind == "undefined") set_item(dict.get(), "reason", reason(step.reason, step.result.has_value()));
    set_details(dict.get(), step);
    return dict;
}

namespace {

constexpr Signature<1> kExplain{"Program.explain", {"demand"}};

Ref explain(PyObject* self, const FastArgs& call) {
    auto [demand] = kExplain.match(call);
    ProgramState& state = program_state(self);
    SharedUse use(state.borrow);
    const UnitaryDemand& d = convert_arg("demand", [&]() -> const UnitaryDemand& { return to_unitary_demand(demand); });
    const Explanation explanation = varnel::explain(state.program, d.view());
    const ProcessResult& result = explanation.result;
    Ref out = Ref::steal(PyDict_New());
    set_item(out.get(), "price", result.is_value() ? number(result.number()) : none());
    set_item(out.get(), "reason", result.is_value() ? none() : text(undefined_reason(result)));
    set_item(out.get(), "step", step_tree(explanation.steps));
    set_item(out.get(), "omitted_steps", Ref::steal(PyLong_FromUnsignedLongLong(explanation.omitted)));
    return out;
}

}  // namespace

PyMethodDef program_explain_method() {
    return fastcall_method<explain>(
        kExplain.name(),
        method_doc<kExplain,
                   "Execute the program on a given unitary demand and tell how it went:\n"
                   "a dict with the price (None when there is none), the reason when\n"
                   "there is none, and the steps that ran, as plain data that json.dumps\n"
                   "takes.  The price is always the one `execute` gives.">);
}

}  // namespace varnel::ext
