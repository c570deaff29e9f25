// Resolution of URI references (RFC 3986 section 5) for schema identifiers: "$id" and "$ref"
// values are resolved against the base URI of the schema that holds them. Text only: no
// percent-encoding normalisation and no case folding of scheme or host.
#pragma once

#include <string>
#include <string_view>

namespace base::jsonschema {

// The target URI of reference against base. An empty or relative base (a document without an
// absolute "$id") is used as it is, so "#/$defs/a" against "" stays "#/$defs/a".
std::string ResolveUri(std::string_view base, std::string_view reference);

// uri without its fragment ("#..." and everything after it).
std::string_view WithoutFragment(std::string_view uri) noexcept;

}  // namespace base::jsonschema
