// Files replaced as a whole: the new content goes to a temporary file in the same
// directory, which is then renamed over the old one, so a reader (or a crash) only ever
// sees the old content or the new one.
#pragma once

#include "core.h"

#include <functional>

namespace orv {

enum class FileRights {
  AsCreated,     // what open() gives a new file (0666 less the umask)
  KeepExisting,  // those of the file replaced, else as created
  OwnerOnly,     // 0600, whatever the file had before
};

// Replaces the file at `path` (a symbolic link's target, if it is one). `write`
// receives the temporary file, open for binary writing, and writes the whole content.
// On any failure the temporary file is removed, `path` keeps its old content and the
// error propagates; an OSError that named the temporary file (or no file) names `path`.
// The directory must exist; none is created. Temporary files of `path` that writers
// killed midway left behind are removed first: a writer holds a lock on its temporary
// file until the file is in place, so a live writer's file is never taken for one.
void replace_file(nb::handle path, FileRights rights, const std::function<void(nb::handle file)>& write);

// The same with a text written in UTF-8.
void replace_text_file(nb::handle path, nb::handle text, FileRights rights);

}  // namespace orv
