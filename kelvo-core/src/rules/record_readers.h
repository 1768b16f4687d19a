#pragma once
// JSON readers of the rule records, each accepting the object form and the array form, with
// the exact fault texts the front-end is shown. Reading checks form and types only; the tables
// and the proxy judge the values.
#include <string>

#include "record/record.h"
#include "rules/records.h"

namespace kelvo::rules {

const record::Reader<Matcher>& matcher_reader();
const record::Reader<BodyReplace>& body_replace_reader();
const record::Reader<RewriteRule>& rewrite_rule_reader();
const record::Reader<MapLocalRule>& map_local_rule_reader();
const record::Reader<BreakpointRule>& breakpoint_rule_reader();
const record::Reader<Mapping>& mapping_reader();

// Value readers of the two tagged records (usable wherever record::Reader takes one).
bool read_rewrite_action(const record::Json& j, RewriteAction& out, std::string& err);
bool read_tls_mode(const record::Json& j, TlsMode& out, std::string& err);

}  // namespace kelvo::rules
