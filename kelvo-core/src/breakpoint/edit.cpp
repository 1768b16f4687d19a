#include "breakpoint/edit.h"

namespace kelvo::breakpoint {

const json_read::Reader<BreakpointEdit>& breakpoint_edit_reader() {
  static const auto r = json_read::Reader<BreakpointEdit>("BreakpointEdit")
                            .optional("headers", &BreakpointEdit::headers)
                            .optional("bodyB64", &BreakpointEdit::body_b64)
                            .optional("status", &BreakpointEdit::status)
                            .optional("method", &BreakpointEdit::method)
                            .optional("url", &BreakpointEdit::url);
  return r;
}

}  // namespace kelvo::breakpoint
