// The console setting read by host::print: one flag, set on the calling thread for the
// length of one .Call entry.
#include "host/console.h"

namespace tavik {
namespace host {

namespace {
// Library-wide on purpose, like the thread count: read and written on the calling thread.
bool g_muted = false;
}  // namespace

bool console_muted() { return g_muted; }

console_scope::console_scope(bool muted) : before_(g_muted) { g_muted = muted; }
console_scope::~console_scope() { g_muted = before_; }

}  // namespace host
}  // namespace tavik
