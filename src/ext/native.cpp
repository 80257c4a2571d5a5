// Creating the module's heap types.
#include "ext/native.h"

namespace varnel::ext {

PyTypeObject* create_type(PyType_Spec& type_spec) {
    return reinterpret_cast<PyTypeObject*>(Ref::steal(PyType_FromSpec(&type_spec)).release());
}

}  // namespace varnel::ext
