// The small element tree that the diagnostics read both documents into: every element with its
// namespace, attributes (namespace declarations among them), direct text and a position path
// such as /ETenderSheet[1]/DetailList[1]/PayItem[2]. Bounded as the analysis is: 20 MiB of input,
// 64 levels, 150,000 elements; no DTD, no entity, UTF-8 only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace platform::pcces::diagnostics {

struct XmlAttr {
  std::string space, local, value;
};

struct XmlNode {
  std::string space, local;
  std::vector<XmlAttr> attrs;
  std::string text;  // character data directly inside, untrimmed
  std::vector<XmlNode> children;
  std::string position;
};

// The root element of bytes, or ErrInvalid.
base::Result<XmlNode> ParseTree(std::string_view bytes);

}  // namespace platform::pcces::diagnostics
