// `StringList`, the answer of the list endpoints (one text column), and its iterator
// `StringListIter`. Both are made only by the library.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "binding/types.hpp"

namespace velqor::py {

struct StringListValue {
  std::vector<std::string> values;
  std::string column_name;  // the wire column the values came from
};

TypeCell& string_list_type();
TypeCell& string_list_iter_type();
PyResult<Ref> create_string_list_object(StringListValue value);

}  // namespace velqor::py
