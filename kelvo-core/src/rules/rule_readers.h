#pragma once
// JSON readers of the rule types, each accepting the object form and the array form, with
// the exact fault texts the front-end is shown. Reading checks form and types only; the tables
// and the proxy judge the values.
#include <string>

#include "json_read/json_read.h"
#include "rules/rule_types.h"

namespace kelvo::rules {

const json_read::Reader<Matcher>& matcher_reader();
const json_read::Reader<BodyReplace>& body_replace_reader();
const json_read::Reader<RewriteRule>& rewrite_rule_reader();
const json_read::Reader<MapLocalRule>& map_local_rule_reader();
const json_read::Reader<BreakpointRule>& breakpoint_rule_reader();
const json_read::Reader<Mapping>& mapping_reader();

// Value readers of the two tagged types (usable wherever json_read::Reader takes one).
bool read_rewrite_action(const json_read::Json& j, RewriteAction& out, std::string& err);
bool read_tls_mode(const json_read::Json& j, TlsMode& out, std::string& err);

}  // namespace kelvo::rules
