// Payload encoders: plain, Base64, RSA (PKCS#1 v1.5) with Base64, and DES (ECB, PKCS #5
// padding) with Base64, each a class whose `encode` and `decode` take the payload first
// and the key second, and the factory that picks one by encryption type.
//
// The keyed encoders keep the cipher made from each key value in their class's
// `key_store`, so a key is imported or set up once per process.
#include <climits>
#include "orvana_native/native.h"

namespace {

using orv::Call;

nb::object base64_call(const char* name, PyObject* data) {
  nb::object base64 = orv::global(ORV_STR("base64"));
  return orv::call(orv::getattr(base64.ptr(), orv::intern(name)).ptr(), data);
}

// EncryptionNormal.encode(s, *args), EncryptionNormal.decode(s, *args)
nb::object normal_encode(Call& c) { return orv::borrow(c[0]); }
nb::object normal_decode(Call& c) { return orv::borrow(c[0]); }

// EncryptionBase64.encode(s, *args), EncryptionBase64.decode(s, *args)
nb::object base64_encode(Call& c) { return base64_call("b64encode", c[0]); }
nb::object base64_decode(Call& c) { return base64_call("b64decode", c[0]); }

// The cipher stored under `key` in the class's `key_store`; made by `make` and stored
// only once it has been built, so a refused key leaves the cache as it was.
template <class Make>
nb::object cached_cipher(PyObject* cls, PyObject* key, Make make) {
  nb::object store = orv::getattr(cls, ORV_STR("key_store"));
  if (!orv::check(PySequence_Contains(store.ptr(), key))) {
    nb::object cipher = make();
    orv::check(PyObject_SetItem(store.ptr(), key, cipher.ptr()));
  }
  return orv::steal(PyObject_GetItem(store.ptr(), key));
}

nb::object rsa_cipher(PyObject* cls, PyObject* key) {
  return cached_cipher(cls, key, [key] {
    nb::object imported = orv::call_method(orv::global(ORV_STR("RSA")).ptr(), ORV_STR("importKey"), key);
    return orv::call_method(orv::global(ORV_STR("PKCS1_v1_5")).ptr(), ORV_STR("new"), imported.ptr());
  });
}

// EncryptionRsaBase64.encode(cls, data, pub_key)
nb::object rsa_encode(Call& c) {
  nb::object cipher = rsa_cipher(c.self, c[1]);
  nb::object sealed = orv::call_method(cipher.ptr(), ORV_STR("encrypt"), c[0]);
  return base64_call("b64encode", sealed.ptr());
}

// Whether `sealed`, of the key's size, reads as a number at or above the key's modulus:
// what a text sealed under another key of the same size does about half the time. The
// decryption refuses it before its padding check, with a ValueError of its own.
bool out_of_range(PyObject* sealed, PyObject* key) {
  nb::object imported = orv::call_method(orv::global(ORV_STR("RSA")).ptr(), ORV_STR("importKey"), key);
  nb::object modulus = orv::getattr(imported.ptr(), ORV_STR("n"));
  nb::object size = orv::call_method(imported.ptr(), ORV_STR("size_in_bytes"));
  if (orv::check(PyObject_Length(sealed)) != orv::check_value(PyLong_AsSsize_t(size.ptr()))) return false;
  nb::object value = orv::call_method(reinterpret_cast<PyObject*>(&PyLong_Type), ORV_STR("from_bytes"), sealed,
                                      ORV_STR("big"));
  return orv::check(PyObject_RichCompareBool(value.ptr(), modulus.ptr(), Py_GE)) != 0;
}

// EncryptionRsaBase64.decode(cls, data, pri_key): the plaintext bytes, or the text
// "ERROR" when the decryption fails its check: the padding, or (as the padding check's
// twin in the standard) a text that reads as a number beyond the key's modulus.
nb::object rsa_decode(Call& c) {
  nb::object cipher = rsa_cipher(c.self, c[1]);
  nb::object sealed = base64_call("b64decode", c[0]);
  try {
    return orv::call_method(cipher.ptr(), ORV_STR("decrypt"), sealed.ptr(), ORV_STR("ERROR"));
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError) || !out_of_range(sealed.ptr(), c[1])) throw;
    return orv::borrow(ORV_STR("ERROR"));
  }
}

nb::object des_cipher(PyObject* cls, PyObject* token) {
  return cached_cipher(cls, token, [token] {
    nb::object key = orv::call_method(token, ORV_STR("encode"), ORV_STR("utf-8"));
    nb::object des = orv::global(ORV_STR("DES"));
    nb::object mode = orv::getattr(des.ptr(), ORV_STR("MODE_ECB"));
    return orv::call_method(des.ptr(), ORV_STR("new"), key.ptr(), mode.ptr());
  });
}

// EncryptionDesBase64.encode(cls, code, token)
nb::object des_encode(Call& c) {
  nb::object cipher = des_cipher(c.self, c[1]);
  long block = orv::check_value(PyLong_AsLong(orv::getattr(c.self, ORV_STR("_block_size")).ptr()));
  if (block <= 0) orv::raise(PyExc_ValueError, "_block_size must be positive");
  Py_ssize_t size = orv::check(PyObject_Size(c[0]));
  long n = block - static_cast<long>(size % block);
  if (n > INT_MAX) orv::raise(PyExc_OverflowError, "Python int too large to convert to C int");
  // Each pad byte is the UTF-8 encoding of the character whose code is n.
  nb::object pad_char = orv::steal(PyUnicode_FromOrdinal(static_cast<int>(n)));
  nb::object pad = orv::steal(PySequence_Repeat(pad_char.ptr(), n));
  nb::object pad_bytes = orv::call_method(pad.ptr(), ORV_STR("encode"), ORV_STR("utf-8"));
  nb::object padded = orv::steal(PyNumber_Add(c[0], pad_bytes.ptr()));
  nb::object sealed = orv::call_method(cipher.ptr(), ORV_STR("encrypt"), padded.ptr());
  return base64_call("b64encode", sealed.ptr());
}

// EncryptionDesBase64.decode(cls, code, token): an empty or absent `code` comes back as
// it is; otherwise the decrypted bytes less as many bytes as the last one says.
nb::object des_decode(Call& c) {
  if (!orv::pysem::truthy(c[0])) return orv::borrow(c[0]);
  nb::object cipher = des_cipher(c.self, c[1]);
  nb::object sealed = base64_call("b64decode", c[0]);
  nb::object plain = orv::call_method(cipher.ptr(), ORV_STR("decrypt"), sealed.ptr());
  nb::object last = orv::steal(PySequence_GetItem(plain.ptr(), -1));
  long long v = orv::pysem::as_int(last.ptr());
  Py_ssize_t size = orv::check(PyObject_Size(plain.ptr()));
  // plain[:-v]: nothing at all for v == 0 or v beyond the length.
  Py_ssize_t stop = v == 0 ? 0 : std::max<Py_ssize_t>(size - static_cast<Py_ssize_t>(v), 0);
  return orv::steal(PySequence_GetSlice(plain.ptr(), 0, stop));
}

// encryption_factory(encryption_type)
nb::object factory(Call& c) {
  nb::object table = orv::global(ORV_STR("support_encryption"));
  return orv::steal(PyObject_GetItem(table.ptr(), c[0]));
}

}  // namespace

ORVANA_MODULE(encryption, m) {
  m.attr("base64") = nb::module_::import_("base64");
  m.attr("DES") = nb::module_::import_("Crypto.Cipher.DES");
  m.attr("PKCS1_v1_5") = nb::module_::import_("Crypto.Cipher.PKCS1_v1_5");
  m.attr("RSA") = nb::module_::import_("Crypto.PublicKey.RSA");
  nb::object types = nb::module_::import_("orvana.mod.tradeapi.sdk.utils").attr("EncryptionType");
  m.attr("EncryptionType") = types;

  nb::object normal = orv::ClassBuilder(m, "EncryptionNormal")
                          .staticmethod<normal_encode>("encode", {"s", orv::varargs("args")})
                          .staticmethod<normal_decode>("decode", {"s", orv::varargs("args")})
                          .finish();
  nb::object b64 = orv::ClassBuilder(m, "EncryptionBase64")
                       .staticmethod<base64_encode>("encode", {"s", orv::varargs("args")})
                       .staticmethod<base64_decode>("decode", {"s", orv::varargs("args")})
                       .finish();
  nb::object rsa = orv::ClassBuilder(m, "EncryptionRsaBase64")
                       .attr("key_store", nb::dict())
                       .classmethod<rsa_encode>("encode", {"data", "pub_key"})
                       .classmethod<rsa_decode>("decode", {"data", "pri_key"})
                       .finish();
  nb::object des = orv::ClassBuilder(m, "EncryptionDesBase64")
                       .doc("des ecb加密\npadding: PKCS5")
                       .attr("key_store", nb::dict())
                       .attr("_block_size", m.attr("DES").attr("block_size"))
                       .classmethod<des_encode>("encode", {"code", "token"})
                       .classmethod<des_decode>("decode", {"code", "token"})
                       .finish();

  nb::dict table;
  table[types.attr("Normal")] = normal;
  table[types.attr("Base64")] = b64;
  table[types.attr("RsaBase64")] = rsa;
  table[types.attr("DesBase64")] = des;
  m.attr("support_encryption") = table;
  orv::def_function<factory>(m, "encryption_factory", {"encryption_type"});
}
