#include "orvana_native/files.h"

namespace orv {

void replace_file(py::handle path, FileRights rights, const std::function<void(py::handle)>& write) {
  // Looked up at call time, like the module's own `os` would be.
  py::object os = py::module_::import("os");
  py::object target = os.attr("path").attr("realpath")(path);
  py::object tmp = py::str("{}.{}.tmp").format(target, py::module_::import("secrets").attr("token_hex")(8));
  int flags = os.attr("O_WRONLY").cast<int>() | os.attr("O_CREAT").cast<int>() | os.attr("O_EXCL").cast<int>();
  py::object fd = os.attr("open")(tmp, flags, rights == FileRights::OwnerOnly ? 0600 : 0666);
  try {
    if (rights == FileRights::OwnerOnly) {
      os.attr("fchmod")(fd, 0600);
    } else if (rights == FileRights::KeepExisting && os.attr("path").attr("exists")(target).cast<bool>()) {
      py::object mode = py::module_::import("stat").attr("S_IMODE")(os.attr("stat")(target).attr("st_mode"));
      os.attr("fchmod")(fd, mode);
    }
    py::object file = py::module_::import("builtins").attr("open")(fd, "wb");
    fd = py::none();  // the file object owns it now
    try {
      write(file);
      file.attr("flush")();
      os.attr("fsync")(file.attr("fileno")());
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
    os.attr("replace")(tmp, target);
  } catch (...) {
    auto quietly = [](auto&& step) {
      try {
        step();
      } catch (py::error_already_set&) {
      }
    };
    if (!fd.is_none()) quietly([&] { os.attr("close")(fd); });
    quietly([&] { os.attr("unlink")(tmp); });
    throw;
  }
}

void replace_text_file(py::handle path, py::handle text, FileRights rights) {
  py::object data = text.attr("encode")("utf-8");
  replace_file(path, rights, [&](py::handle file) { file.attr("write")(data); });
}

}  // namespace orv
