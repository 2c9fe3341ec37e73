// Whether the library's console lines reach the host. The .Call entries behind the R
// functions run quiet unless the user asked for the native lines (verbose = TRUE);
// the .C entries always print.
#ifndef TAVIK_HOST_CONSOLE_H
#define TAVIK_HOST_CONSOLE_H

namespace tavik {
namespace host {

bool console_muted();

// Mutes the console for one call and restores the previous setting when it ends.
class console_scope {
 public:
  explicit console_scope(bool muted);
  ~console_scope();
  console_scope(const console_scope&) = delete;
  console_scope& operator=(const console_scope&) = delete;

 private:
  bool before_;
};

}  // namespace host
}  // namespace tavik

#endif
