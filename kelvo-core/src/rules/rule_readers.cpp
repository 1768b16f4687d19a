#include "rules/rule_readers.h"

#include "rules/tagged_reader.h"

namespace kelvo::rules {
namespace {

using Kind = RewriteAction::Kind;
using json_read::Reader;

struct NameValue {
  std::string name;
  std::string value;
};
struct NameOnly {
  std::string name;
};
struct StatusOnly {
  std::uint16_t status = 0;
};
struct PinFields {
  std::string pinned_cert_sha256;
};

TaggedCase<RewriteAction> name_value_case(std::string tag, const char* variant, Kind kind) {
  auto r = Reader<NameValue>(std::string("variant RewriteAction::") + variant)
               .required("name", &NameValue::name)
               .required("value", &NameValue::value);
  return {std::move(tag), 2, [r, kind](const json_read::Json& j, RewriteAction& out, std::string& err) {
            NameValue v;
            if (!r(j, v, err)) return false;
            out = RewriteAction{};
            out.kind = kind;
            out.name = std::move(v.name);
            out.value = std::move(v.value);
            return true;
          }};
}

TaggedCase<RewriteAction> name_case(std::string tag, const char* variant, Kind kind) {
  auto r = Reader<NameOnly>(std::string("variant RewriteAction::") + variant)
               .required("name", &NameOnly::name);
  return {std::move(tag), 1, [r, kind](const json_read::Json& j, RewriteAction& out, std::string& err) {
            NameOnly v;
            if (!r(j, v, err)) return false;
            out = RewriteAction{};
            out.kind = kind;
            out.name = std::move(v.name);
            return true;
          }};
}

const TaggedReader<RewriteAction>& rewrite_action_reader() {
  static const TaggedReader<RewriteAction> reader(
      "kind", "internally tagged enum RewriteAction",
      {
          name_value_case("setRequestHeader", "SetRequestHeader", Kind::SetRequestHeader),
          name_value_case("addRequestHeader", "AddRequestHeader", Kind::AddRequestHeader),
          name_case("removeRequestHeader", "RemoveRequestHeader", Kind::RemoveRequestHeader),
          name_value_case("setResponseHeader", "SetResponseHeader", Kind::SetResponseHeader),
          name_value_case("addResponseHeader", "AddResponseHeader", Kind::AddResponseHeader),
          name_case("removeResponseHeader", "RemoveResponseHeader", Kind::RemoveResponseHeader),
          {"setStatus", 1,
           [r = Reader<StatusOnly>("variant RewriteAction::SetStatus").required("status", &StatusOnly::status)](
               const json_read::Json& j, RewriteAction& out, std::string& err) {
             StatusOnly v;
             if (!r(j, v, err)) return false;
             out = RewriteAction{};
             out.kind = Kind::SetStatus;
             out.status = v.status;
             return true;
           }},
          {"replaceResponseBody", 4,
           [](const json_read::Json& j, RewriteAction& out, std::string& err) {
             BodyReplace v;
             if (!body_replace_reader()(j, v, err)) return false;
             out = RewriteAction{};
             out.kind = Kind::ReplaceResponseBody;
             out.body = std::move(v);
             return true;
           }},
      });
  return reader;
}

const TaggedReader<TlsMode>& tls_mode_reader() {
  static const TaggedReader<TlsMode> reader(
      "mode", "internally tagged enum TlsMode",
      {
          {"pin", 1,
           [r = Reader<PinFields>("variant TlsMode::Pin")
                    .required("pinnedCertSha256", &PinFields::pinned_cert_sha256)](
               const json_read::Json& j, TlsMode& out, std::string& err) {
             PinFields v;
             if (!r(j, v, err)) return false;
             out = TlsMode{TlsMode::Mode::Pin, std::move(v.pinned_cert_sha256)};
             return true;
           }},
          {"insecure", 0,
           [](const json_read::Json&, TlsMode& out, std::string&) {
             out = TlsMode{TlsMode::Mode::Insecure, {}};
             return true;
           }},
      });
  return reader;
}

// A map-local answer ends the exchange, so an interim status (1xx) would leave the client
// waiting for a final one that never comes.
bool read_map_local_status(const json_read::Json& j, std::uint16_t& out, std::string& err) {
  if (!json_read::Plain<std::uint16_t>{}(j, out, err)) return false;
  if (out < 100 || out > 199) return true;
  err = "statusCode " + std::to_string(out) +
        " is an interim status (100-199): a map-local answer ends the exchange and needs a final one";
  return false;
}

}  // namespace

bool read_rewrite_action(const json_read::Json& j, RewriteAction& out, std::string& err) {
  return rewrite_action_reader()(j, out, err);
}

bool read_tls_mode(const json_read::Json& j, TlsMode& out, std::string& err) {
  return tls_mode_reader()(j, out, err);
}

const Reader<Matcher>& matcher_reader() {
  static const auto r = Reader<Matcher>("Matcher")
                            .required("host", &Matcher::host)
                            .defaulted("pathPrefix", &Matcher::path_prefix)
                            .optional("method", &Matcher::method);
  return r;
}

const Reader<BodyReplace>& body_replace_reader() {
  static const auto r = Reader<BodyReplace>("BodyReplace")
                            .required("find", &BodyReplace::find)
                            .required("replace", &BodyReplace::replace)
                            .defaulted("regex", &BodyReplace::regex)
                            .defaulted("replaceAll", &BodyReplace::replace_all);
  return r;
}

const Reader<RewriteRule>& rewrite_rule_reader() {
  static const auto r = Reader<RewriteRule>("RewriteRule")
                            .required("id", &RewriteRule::id)
                            .required("matcher", &RewriteRule::matcher, matcher_reader())
                            .required("actions", &RewriteRule::actions, json_read::each(read_rewrite_action))
                            .defaulted("enabled", &RewriteRule::enabled);
  return r;
}

const Reader<MapLocalRule>& map_local_rule_reader() {
  static const auto r = Reader<MapLocalRule>("MapLocalRule")
                            .required("id", &MapLocalRule::id)
                            .required("matcher", &MapLocalRule::matcher, matcher_reader())
                            .required("filePath", &MapLocalRule::file_path)
                            .defaulted("statusCode", &MapLocalRule::status_code, read_map_local_status)
                            .optional("contentTypeOverride", &MapLocalRule::content_type_override)
                            .defaulted("enabled", &MapLocalRule::enabled);
  return r;
}

const Reader<BreakpointRule>& breakpoint_rule_reader() {
  static const auto r = Reader<BreakpointRule>("BreakpointRule")
                            .required("id", &BreakpointRule::id)
                            .required("matcher", &BreakpointRule::matcher, matcher_reader())
                            .defaulted("breakOnRequest", &BreakpointRule::break_on_request)
                            .defaulted("breakOnResponse", &BreakpointRule::break_on_response)
                            .defaulted("enabled", &BreakpointRule::enabled);
  return r;
}

const Reader<Mapping>& mapping_reader() {
  static const auto r = Reader<Mapping>("Mapping")
                            .required("id", &Mapping::id)
                            .required("domain", &Mapping::domain)
                            .required("upstream", &Mapping::upstream)
                            .optional("tls", &Mapping::tls, read_tls_mode)
                            .defaulted("enabled", &Mapping::enabled);
  return r;
}

}  // namespace kelvo::rules
