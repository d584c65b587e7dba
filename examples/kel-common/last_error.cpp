/*
 * Reports with a single say call on either path, and treats an empty text like one that could not
 * be fetched.
 */
#include "last_error.hpp"

#include "errors.hpp"
#include "report.hpp"

namespace kel {

void printLastError(vek::Allocator& allocator, std::string_view what) noexcept {
    auto text = vek::lastError(allocator);
    if (text && !text->empty()) {
        say("{}: {}\n", what, text->text());
        return;
    }
    if (text) text->release();
    say("{}\n", what);
}

}  // namespace kel
