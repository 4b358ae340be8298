// The HTML page in which join and leave notices go out by e-mail. Pure and
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace suite {

// The complete page (UTF-8) around a notice already filled with its template
// values: "【换行】", CRLF and lone CR become line breaks, everything else of
// the notice is HTML-escaped, so no markup from a notice reaches the page.
// Never fails.
std::string RenderJoinEmailHTML(std::string_view notice);

}  // namespace suite
