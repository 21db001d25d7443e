"""Payload encoders: plain, Base64, RSA with Base64, DES with Base64, and the factory."""
import base64
import binascii

import pytest
from Crypto.Cipher import DES
from Crypto.PublicKey import RSA

from orvana.mod.tradeapi.sdk.common import encryption
from orvana.mod.tradeapi.sdk.common.encryption import (EncryptionBase64, EncryptionDesBase64, EncryptionNormal,
                                                       EncryptionRsaBase64, encryption_factory, support_encryption)
from orvana.mod.tradeapi.sdk.utils import EncryptionType

TOKEN = "Qv5%mZ2k"


@pytest.fixture(scope="module")
def rsa_keys():
    # A text sealed under `other` must fit below `key`'s modulus for a decryption with the
    # wrong key to reach the padding check (a larger one is refused before it).
    key, other = sorted((RSA.generate(1024), RSA.generate(1024)), key=lambda k: k.n, reverse=True)
    return key.publickey().export_key(), key.export_key(), other.publickey().export_key()


@pytest.fixture(autouse=True)
def empty_caches(monkeypatch):
    monkeypatch.setattr(EncryptionDesBase64, "key_store", {})
    monkeypatch.setattr(EncryptionRsaBase64, "key_store", {})


def test_classes_are_plain_and_the_factory_picks_them():
    for cls in (EncryptionNormal, EncryptionBase64, EncryptionRsaBase64, EncryptionDesBase64):
        assert cls.__bases__ == (object,)
    assert EncryptionDesBase64.__doc__ == "des ecb加密\npadding: PKCS5"
    assert EncryptionDesBase64._block_size == DES.block_size == 8
    assert support_encryption == {EncryptionType.Normal: EncryptionNormal, EncryptionType.Base64: EncryptionBase64,
                                  EncryptionType.RsaBase64: EncryptionRsaBase64,
                                  EncryptionType.DesBase64: EncryptionDesBase64}
    for member, cls in support_encryption.items():
        assert encryption_factory(member) is cls
        assert encryption_factory(encryption_type=member) is cls
    with pytest.raises(KeyError):
        encryption_factory("DesBase64")


def test_plain_and_base64():
    value = object()
    assert EncryptionNormal.encode(value) is value and EncryptionNormal.decode(value, "key", 3) is value
    assert EncryptionBase64.encode(b"") == b"" and EncryptionBase64.decode(b"") == b""
    assert EncryptionBase64.encode(b"\x00\xffab", "ignored") == b"AP9hYg=="
    assert EncryptionBase64.decode("AP9h\nYg==") == b"\x00\xffab"
    assert EncryptionBase64.decode(s=b"AP9hYg==") == b"\x00\xffab"
    with pytest.raises(binascii.Error):
        EncryptionBase64.decode(b"AP9hYg=")
    with pytest.raises(TypeError):
        EncryptionBase64.encode("text")


@pytest.mark.parametrize("size, chars", [(0, 12), (1, 12), (7, 12), (8, 24), (15, 24), (16, 32)])
def test_des_sizes_and_round_trip(size, chars):
    data = bytes(range(size))
    sealed = EncryptionDesBase64.encode(data, TOKEN)
    assert len(sealed) == chars and sealed == EncryptionDesBase64.encode(data, TOKEN)
    plain = DES.new(TOKEN.encode(), DES.MODE_ECB).decrypt(base64.b64decode(sealed))
    pad = 8 - size % 8
    assert plain == data + bytes([pad]) * pad
    assert EncryptionDesBase64.decode(sealed, TOKEN) == data
    assert EncryptionDesBase64.decode(sealed.decode("ascii"), token=TOKEN) == data


def test_des_known_value():
    assert EncryptionDesBase64.encode(b"", "12345678") == base64.b64encode(
        DES.new(b"12345678", DES.MODE_ECB).encrypt(b"\x08" * 8))


@pytest.mark.parametrize("empty", ["", b"", None])
def test_des_decode_of_nothing_uses_no_token(empty):
    assert EncryptionDesBase64.decode(empty, "bad") is empty
    assert EncryptionDesBase64.key_store == {}


@pytest.mark.parametrize("token, ok", [("12345678", True), ("1234567", False), ("123456789", False),
                                       ("1234567é", False), ("123456é", True)])
def test_des_key_length_is_counted_in_bytes(token, ok):
    if ok:
        EncryptionDesBase64.encode(b"x", token)
        assert list(EncryptionDesBase64.key_store) == [token]
    else:
        with pytest.raises(ValueError):
            EncryptionDesBase64.encode(b"x", token)
        assert token not in EncryptionDesBase64.key_store


def test_des_padding_is_not_verified():
    cipher = DES.new(TOKEN.encode(), DES.MODE_ECB)
    for last in (0, 9, 200):
        sealed = base64.b64encode(cipher.encrypt(b"abcdefg" + bytes([last])))
        assert EncryptionDesBase64.decode(sealed, TOKEN) == b""
    for bad in (b"\n", base64.b64encode(b"1234567")):
        with pytest.raises((IndexError, ValueError)):
            EncryptionDesBase64.decode(bad, TOKEN)


def test_des_refuses_text_payloads():
    with pytest.raises(TypeError):
        EncryptionDesBase64.encode("text", TOKEN)


def test_rsa_round_trip_and_caches(rsa_keys):
    public, private, other = rsa_keys
    one, two = EncryptionRsaBase64.encode(b"secret", public), EncryptionRsaBase64.encode(b"secret", public)
    assert one != two
    assert EncryptionRsaBase64.decode(one, private) == b"secret" == EncryptionRsaBase64.decode(two, private)
    assert set(EncryptionRsaBase64.key_store) == {public, private}
    assert EncryptionRsaBase64.decode(EncryptionRsaBase64.encode(b"x", other), private) == "ERROR"
    assert len(EncryptionRsaBase64.key_store) == 3
    with pytest.raises(ValueError):
        EncryptionRsaBase64.encode(b"x", b"not a key")
    assert b"not a key" not in EncryptionRsaBase64.key_store


def test_a_text_beyond_the_modulus_is_a_failed_check_too(rsa_keys):
    # A text sealed under another key of the same size reads, about as often as not, as a
    # number at or above this key's modulus; decrypting it fails as a bad padding does.
    private = rsa_keys[1]
    key = RSA.import_key(private)
    for number in (key.n, key.n + 1, 2 ** (8 * key.size_in_bytes()) - 1):
        sealed = base64.b64encode(number.to_bytes(key.size_in_bytes(), "big"))
        assert EncryptionRsaBase64.decode(sealed, private) == "ERROR"


@pytest.mark.parametrize("call", [
    lambda: EncryptionDesBase64.encode(b"x"),
    lambda: EncryptionDesBase64.encode(b"x", TOKEN, 1),
    lambda: EncryptionRsaBase64.decode(data=b"x", key="k"),
    lambda: EncryptionBase64.encode(),
])
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()
    assert encryption.EncryptionDesBase64.key_store == {}
