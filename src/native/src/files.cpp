#include "orvana_native/files.h"

#include <cctype>
#include <exception>
#include <string>

namespace orv {

namespace {

// A clean-up step whose own failure does not matter.
template <class F>
void quietly(F&& step) {
  try {
    step();
  } catch (std::exception&) {  // a Python error, or a text that is not UTF-8
  }
}

// "<name>.<16 hexadecimal digits>.tmp": the temporary name a writer of `name` takes.
bool temporary_of(const std::string& entry, const std::string& name) {
  constexpr size_t kToken = 16;
  if (entry.size() != name.size() + 1 + kToken + 4 || entry.compare(0, name.size(), name) != 0) return false;
  if (entry[name.size()] != '.' || entry.compare(entry.size() - 4, 4, ".tmp") != 0) return false;
  for (size_t i = name.size() + 1; i < name.size() + 1 + kToken; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(entry[i]))) return false;
  return true;
}

// Removes the temporary files that writers of `target` left when they were killed. A
// writer holds an exclusive lock on its temporary file until the file is renamed into
// place, so a file whose lock can be had belongs to no live writer.
// Nothing here fails the write: a directory it cannot list, it reports itself.
void remove_abandoned(const nb::object& os, const nb::object& fcntl, const nb::object& target) {
  nb::object names, dir;
  std::string name;
  quietly([&] {
    nb::object split = os.attr("path").attr("split")(target);
    dir = split[0];
    name = nb::cast<std::string>(split[1]);
    names = os.attr("listdir")(dir);
  });
  if (!names.is_valid()) return;
  int flags = nb::cast<int>(os.attr("O_RDONLY")) | nb::cast<int>(os.attr("O_NOFOLLOW"));
  nb::object try_lock = nb::int_(nb::cast<int>(fcntl.attr("LOCK_EX")) | nb::cast<int>(fcntl.attr("LOCK_NB")));
  for (nb::handle entry : names) {
    quietly([&] {
      if (!PyUnicode_Check(entry.ptr()) || !temporary_of(nb::cast<std::string>(entry), name)) return;
      nb::object path = os.attr("path").attr("join")(dir, entry);
      nb::object fd = os.attr("open")(path, flags);
      try {
        fcntl.attr("flock")(fd, try_lock);  // held by a live writer: BlockingIOError
        // Still the file that was locked, not one made under that name since.
        if (nb::cast<bool>(os.attr("path").attr("samestat")(os.attr("fstat")(fd), os.attr("stat")(path))))
          os.attr("unlink")(path);
      } catch (...) {
        os.attr("close")(fd);
        throw;
      }
      os.attr("close")(fd);
    });
  }
}

// An OSError about the temporary file (or about no file at all) names `path` instead:
// the file the caller asked for.
void name_the_file(nb::python_error& error, nb::handle tmp, nb::handle path) {
  if (!error.matches(PyExc_OSError)) return;
  nb::handle value = error.value();
  nb::object filename = value.attr("filename");
  bool about_tmp = !filename.is_none() && filename.equal(tmp);
  bool about_none = filename.is_none() && !value.attr("errno").is_none();
  if (!about_tmp && !about_none) return;
  quietly([&] {
    value.attr("filename") = path;
    value.attr("filename2") = nb::none();
  });
}

}  // namespace

void replace_file(nb::handle path, FileRights rights, const std::function<void(nb::handle)>& write) {
  // Looked up at call time, like the module's own `os` would be.
  nb::object os = nb::module_::import_("os");
  nb::object fcntl = nb::module_::import_("fcntl");
  nb::object target = os.attr("path").attr("realpath")(path);
  remove_abandoned(os, fcntl, target);
  int flags = nb::cast<int>(os.attr("O_WRONLY")) | nb::cast<int>(os.attr("O_CREAT")) | nb::cast<int>(os.attr("O_EXCL"));
  nb::object tmp;
  nb::object fd = nb::none();    // the temporary file while this call owns it
  nb::object file = nb::none();  // the file object, once it owns fd
  auto abandon = [&] {
    if (fd.is_none() && file.is_none()) return;
    quietly([&] { os.attr("unlink")(tmp); });
    if (!file.is_none()) quietly([&] { file.attr("close")(); });
    if (!fd.is_none()) quietly([&] { os.attr("close")(fd); });
  };
  try {
    // The lock comes just after the file is made, so another writer may have taken the
    // new file for an abandoned one and removed it meanwhile: then a new name is drawn.
    for (int attempt = 0;; ++attempt) {
      tmp = nb::str("{}.{}.tmp").format(target, nb::module_::import_("secrets").attr("token_hex")(8));
      fd = os.attr("open")(tmp, flags, rights == FileRights::OwnerOnly ? 0600 : 0666);
      fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX"));
      bool kept = false;
      try {
        kept = nb::cast<bool>(os.attr("path").attr("samestat")(os.attr("fstat")(fd), os.attr("stat")(tmp)));
      } catch (nb::python_error& error) {
        if (!error.matches(PyExc_FileNotFoundError) || attempt >= 8) throw;
      }
      if (kept) break;
      nb::object taken = fd;
      fd = nb::none();  // no longer this call's file
      os.attr("close")(taken);
    }
    if (rights == FileRights::OwnerOnly) {
      os.attr("fchmod")(fd, 0600);
    } else if (rights == FileRights::KeepExisting && nb::cast<bool>(os.attr("path").attr("exists")(target))) {
      nb::object mode = nb::module_::import_("stat").attr("S_IMODE")(os.attr("stat")(target).attr("st_mode"));
      os.attr("fchmod")(fd, mode);
    }
    file = nb::module_::import_("builtins").attr("open")(fd, "wb");
    fd = nb::none();  // the file object owns it now
    write(file);
    file.attr("flush")();
    os.attr("fsync")(file.attr("fileno")());
    // Renamed while still open: the lock lasts until the file is in place.
    os.attr("replace")(tmp, target);
  } catch (nb::python_error& error) {
    abandon();
    if (tmp.is_valid()) name_the_file(error, tmp, path);
    throw;
  } catch (...) {
    abandon();
    throw;
  }
  file.attr("close")();
}

void replace_text_file(nb::handle path, nb::handle text, FileRights rights) {
  nb::object data = text.attr("encode")("utf-8");
  replace_file(path, rights, [&](nb::handle file) { file.attr("write")(data); });
}

}  // namespace orv
