#include "orvana_native/files.h"

namespace orv {

void replace_file(nb::handle path, FileRights rights, const std::function<void(nb::handle)>& write) {
  // Looked up at call time, like the module's own `os` would be.
  nb::object os = nb::module_::import_("os");
  nb::object target = os.attr("path").attr("realpath")(path);
  nb::object tmp = nb::str("{}.{}.tmp").format(target, nb::module_::import_("secrets").attr("token_hex")(8));
  int flags = nb::cast<int>(os.attr("O_WRONLY")) | nb::cast<int>(os.attr("O_CREAT")) | nb::cast<int>(os.attr("O_EXCL"));
  nb::object fd = os.attr("open")(tmp, flags, rights == FileRights::OwnerOnly ? 0600 : 0666);
  try {
    if (rights == FileRights::OwnerOnly) {
      os.attr("fchmod")(fd, 0600);
    } else if (rights == FileRights::KeepExisting && nb::cast<bool>(os.attr("path").attr("exists")(target))) {
      nb::object mode = nb::module_::import_("stat").attr("S_IMODE")(os.attr("stat")(target).attr("st_mode"));
      os.attr("fchmod")(fd, mode);
    }
    nb::object file = nb::module_::import_("builtins").attr("open")(fd, "wb");
    fd = nb::none();  // the file object owns it now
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
      } catch (nb::python_error&) {
      }
    };
    if (!fd.is_none()) quietly([&] { os.attr("close")(fd); });
    quietly([&] { os.attr("unlink")(tmp); });
    throw;
  }
}

void replace_text_file(nb::handle path, nb::handle text, FileRights rights) {
  nb::object data = text.attr("encode")("utf-8");
  replace_file(path, rights, [&](nb::handle file) { file.attr("write")(data); });
}

}  // namespace orv
