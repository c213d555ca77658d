// The web viewer's files, compiled into the program at build time (see
// embed_files.cmake): the page template, the application bundle, pictures
// and sounds. The table is sorted by path and never changes.
//
// Thread-safety: read-only data.
#pragma once

#include <cstddef>
#include <span>

namespace kavex::frontend {

struct EmbeddedFile {
  const char* path;  // relative to the tree's root, "/"-separated: "js/bundle.js"
  const char* data;  // `size` bytes, followed by a NUL that is not part of the file
  size_t size;
  const char* md5;  // hex digest of the content, made at build time
};

std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace kavex::frontend
