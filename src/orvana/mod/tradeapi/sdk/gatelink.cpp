// The futures gateway client `GatewayClient`: finds the broker in the futures broker
// list, takes one of its gateway sites from the gateway configuration service, obtains
// an authorisation code from the platform service and logs in through the outside
// gateway session; every later trading call goes through its RPC envelope.
#include "orvana_native/native.h"

#include <cstdio>

namespace {

using orv::Call;
namespace pysem = orv::pysem;

// This text becomes the module's `__doc__`. The key recipe it gives is the one `authorisation_key`
// carries out, so the two have to change together. The end of the slice [8:16] is exclusive, which
// leaves 8 characters, the length of a DES key.
constexpr const char* kModuleDoc =
    "The futures gateway client: broker discovery, site selection, login and the RPC envelope.\n"
    "\n"
    "The authorisation code that the platform service hands out for a futures login is\n"
    "DES-encrypted under an 8-character key cut from the MD5 digest (32 lower-case\n"
    "hexadecimal digits) of the UTF-8 bytes of the platform user id, the reply's \"exp\" and\n"
    "the package version, joined without separators: the key is hexadecimal characters\n"
    "8 to 16, md5(...).hexdigest()[8:16].\n";

// The "{}" places are filled by Python's `str.format`, so the number of them in each text has to
// match the arguments given where it is used. `kNoSite` has none and is raised as it stands.
constexpr const char* kNoBroker = "未匹配到支持的券商: {}";
constexpr const char* kNoSite = "该券商无可用站点!";
constexpr const char* kLoginFailed = "登录失败: {}";
constexpr const char* kLoggedIn = "登录券商[{}]账号[{}]成功";
constexpr const char* kBrokerChosen = "券商[{}]匹配为[{}](qsid={})";

nb::object attr(PyObject* obj, PyObject* name) { return orv::getattr(obj, name); }
void set_attr(PyObject* obj, PyObject* name, nb::handle value) { orv::check(PyObject_SetAttr(obj, name, value.ptr())); }
nb::object item(nb::handle obj, const char* key) { return orv::steal(PyObject_GetItem(obj.ptr(), nb::str(key).ptr())); }
// The names looked up here are the ones the module block at the end sets on the module, so a new
// `g("...")` needs its own `m.attr` line there.
nb::object g(const char* name) { return orv::global(name); }

// requests.get(url, timeout=cls.request_timeout[, params=...]) with the status checked.
nb::object http_get(PyObject* cls, nb::handle url, nb::handle params = nb::handle()) {
  // Read from the class at each request, so a subclass or an assignment can change it. Without a
  // timeout, `requests` would wait on a silent server indefinitely.
  nb::object timeout = attr(cls, ORV_STR("request_timeout"));
  nb::object get = attr(g("requests").ptr(), ORV_STR("get"));
  nb::object response = params.is_valid() ? get(url, nb::arg("params") = params, nb::arg("timeout") = timeout)
                                          : get(url, nb::arg("timeout") = timeout);
  // A 4xx or 5xx status raises here, so the callers do not try to parse an error page as a broker
  // list or a site reply.
  orv::call_method(response.ptr(), ORV_STR("raise_for_status"));
  return response;
}

// get_qs_info(cls): the broker table, fetched once per process.
nb::object get_qs_info(Call& c) {
  PyObject* cls = c.self;
  nb::object table = attr(cls, ORV_STR("_qs_info"));
  // The class starts with an empty dict, which is falsy and stands for "not fetched yet". A list
  // that yields no named broker is empty too, so it is asked for again at the next call.
  if (pysem::truthy(table.ptr())) return table;
  nb::object response = http_get(cls, attr(cls, ORV_STR("qs_info_url")));
  // The raw bytes are decoded as UTF-8 here, so the result does not depend on the encoding
  // `requests` would infer from the headers.
  nb::object text =
      orv::call_method(attr(response.ptr(), ORV_STR("content")).ptr(), ORV_STR("decode"), ORV_STR("utf8"));
  nb::object root = orv::call_method(g("ET").ptr(), ORV_STR("fromstring"), text.ptr());
  nb::dict brokers;
  // Iterating an element yields its direct children only; brokers nested any deeper would not be
  // found.
  for (nb::handle child : root) {
    nb::object attributes = attr(child.ptr(), ORV_STR("attrib"));
    PyObject* name = PyObject_CallMethodOneArg(attributes.ptr(), ORV_STR("get"), ORV_STR("qsname"));
    nb::object held = orv::steal(name);
    // An entry without a name could never be chosen, and would poison every match.
    if (name == Py_None) continue;
    // `dict(...)` makes a copy, so the table does not share its entries with the XML tree. When
    // two entries have the same qsname, the later one replaces the earlier.
    brokers[held] = orv::call(reinterpret_cast<PyObject*>(&PyDict_Type), attributes.ptr());
  }
  // The table is stored only once the whole list has been read, so a failed download or parse
  // leaves the cache as it was and the next call tries again. It is set on `cls`, so a call
  // through a subclass fills the subclass's attribute and not the base's.
  set_attr(cls, ORV_STR("_qs_info"), brokers);
  return std::move(brokers);
}

// get_qs_site(cls, qsid): the gateway sites of one broker, asked anew at every call. An
// address that holds the "{}" placeholder ("...?qsidList={}") gets the broker id in its
// place, percent-encoded; any other address gets it as the query parameter qsidList.
nb::object get_qs_site(Call& c) {
  PyObject* cls = c.self;
  nb::object url = attr(cls, ORV_STR("qs_site_url"));
  nb::object response;
  if (PyUnicode_Check(url.ptr()) && orv::check(PySequence_Contains(url.ptr(), ORV_STR("{}")))) {
    nb::object quote = orv::module_attr(ORV_STR("urllib.parse"), ORV_STR("quote"));
    // `quote` leaves "/" alone by default; with `safe` empty it is encoded as well, so an id "a/b"
    // becomes "a%2Fb" and cannot add a path segment. `str()` comes first so that an id that is a
    // number works too.
    nb::object id = quote(orv::steal(PyObject_Str(c[0])), nb::arg("safe") = "");
    // `replace` and not `format`: any other braces in the address stay untouched.
    response = http_get(cls, orv::call_method(url.ptr(), ORV_STR("replace"), ORV_STR("{}"), id.ptr()));
  } else {
    nb::dict params;
    params["qsidList"] = orv::borrow(c[0]);
    response = http_get(cls, url, params);
  }
  nb::object reply = orv::call_method(response.ptr(), ORV_STR("json"));
  nb::object code = item(reply, "code");
  // The `&&` stops at a code other than 0, so "data" is not looked up in an error reply, which may
  // not have it. Empty "data" counts as no site.
  bool found = pysem::equal(code.ptr(), nb::int_(0).ptr()) && pysem::truthy(item(reply, "data").ptr());
  if (!found) orv::raise(PyExc_ValueError, kNoSite);
  // Only the first item of "data" is used. Its values that are lists are joined in order and the
  // others skipped: {"id": "7", "a": [x, y], "b": [z]} gives [x, y, z]. If no value is a list, the
  // result is an empty list.
  nb::object first = orv::steal(PySequence_GetItem(item(reply, "data").ptr(), 0));
  nb::list sites;
  nb::object values = orv::call_method(first.ptr(), ORV_STR("values"));
  for (nb::handle value : values)
    if (PyList_Check(value.ptr()))
      orv::check(PyList_SetSlice(sites.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, value.ptr()));
  return std::move(sites);
}

// The broker entry for the user's text: the broker of that name, else the broker of that
// id, else the closest name at the class's cut-off; None when nothing qualifies.
nb::object match_broker(PyObject* cls, nb::handle table, PyObject* broker_id) {
  // The table is keyed by qsname, so this is the exact name test. It comes before the id test, so
  // a name wins over another broker's equal id.
  if (orv::check(PySequence_Contains(table.ptr(), broker_id)))
    return orv::steal(PyObject_GetItem(table.ptr(), broker_id));
  nb::object entries = orv::call_method(table.ptr(), ORV_STR("values"));
  for (nb::handle entry : entries) {
    PyObject* qsid = PyObject_CallMethodOneArg(entry.ptr(), ORV_STR("get"), ORV_STR("qsid"));
    nb::object held = orv::steal(qsid);
    // Only text is compared with text: a `broker_id` given as the number 12 does not match the
    // qsid "12".
    if (PyUnicode_Check(broker_id) && PyUnicode_Check(qsid) && pysem::equal(qsid, broker_id)) return nb::borrow(entry);
  }
  nb::object cutoff = attr(cls, ORV_STR("broker_match_cutoff"));
  // Iterating the table gives its names, so the closeness is measured on names and not on ids. One
  // match at most comes back, the best at or above the cut-off: with 0.6, "ABXD" finds "ABCD",
  // whose ratio is 2*3/8 = 0.75.
  nb::object matches = orv::call_method(g("difflib").ptr(), ORV_STR("get_close_matches"), broker_id, table.ptr(),
                                        nb::int_(1).ptr(), cutoff.ptr());
  if (!pysem::truthy(matches.ptr())) return nb::none();
  return orv::steal(PyObject_GetItem(table.ptr(), orv::steal(PySequence_GetItem(matches.ptr(), 0)).ptr()));
}

// select_site_auto(cls, broker_id): (broker entry, chosen site)
nb::object select_site_auto(Call& c) {
  PyObject* cls = c.self;
  // This and `get_qs_site` are called through `cls`, so a subclass's own version of either is
  // used.
  nb::object table = orv::call_method(cls, ORV_STR("get_qs_info"));
  nb::object entry = match_broker(cls, table, c[0]);
  if (entry.is_none()) orv::raise(PyExc_ValueError, orv::utf8(nb::str(kNoBroker).format(orv::borrow(c[0]))));
  nb::object sites = orv::call_method(cls, ORV_STR("get_qs_site"), item(entry, "qsid").ptr());
  // The choice is made anew at each call, so two logins to one broker may reach different
  // gateways.
  nb::object site = orv::call_method(g("random").ptr(), ORV_STR("choice"), sites.ptr());
  // Only the address is kept, because `_make_session` passes this dict on as keyword arguments of
  // `GatewaySession`, where further fields of the site would arrive as arguments too. `int()` lets
  // the port be given as text: "9001" becomes 9001.
  nb::dict chosen;
  chosen["ip"] = item(site, "ip");
  chosen["port"] = orv::steal(PyNumber_Long(item(site, "port").ptr()));
  return nb::make_tuple(entry, chosen);
}

// get_system_info(cls): the client description sent at login.
nb::object get_system_info(Call&) {
  nb::object raw = orv::call_method(g("datacollect").ptr(), ORV_STR("get_system_info"));
  nb::object encoded = orv::call_method(g("EncryptionBase64").ptr(), ORV_STR("encode"), raw.ptr());
  // Base64 encoding gives bytes; they are decoded to text because the value travels in the
  // arguments of `request_json`, and JSON has no bytes type.
  nb::object collect_info = orv::call_method(encoded.ptr(), ORV_STR("decode"));
  unsigned long long node = PyLong_AsUnsignedLongLong(orv::call_method(g("uuid").ptr(), ORV_STR("getnode")).ptr());
  // The conversion returns -1 cast to unsigned on failure, which is also a possible value, so only
  // a pending Python error tells the two apart.
  if (node == static_cast<unsigned long long>(-1) && PyErr_Occurred()) orv::throw_error();
  // Six pairs of digits, five colons and the closing zero byte: 12 + 5 + 1 = 18. The mask `& 255`
  // below keeps each part to two digits, so the text fits.
  char mac[18];
  // Highest byte first: the node 0x0242ac110002 is written "02:42:ac:11:00:02".
  std::snprintf(mac, sizeof mac, "%02llx:%02llx:%02llx:%02llx:%02llx:%02llx", (node >> 40) & 255, (node >> 32) & 255,
                (node >> 24) & 255, (node >> 16) & 255, (node >> 8) & 255, node & 255);
  nb::object osv = orv::call_method(g("platform").ptr(), ORV_STR("platform"));
  nb::dict info;
  info["collect_info"] = collect_info;
  info["client_info"] = nb::str("mac={}|osv={}|clientver={}").format(nb::str(mac), osv, g("__version__"));
  return std::move(info);
}

// __init__(self, broker_id, account_id, password)
nb::object client_init(Call& c) {
  PyObject* self = c.self;
  set_attr(self, ORV_STR("broker_id"), c.arg(0));
  set_attr(self, ORV_STR("account_id"), c.arg(1));
  // The DES encoder appends its padding as bytes, so it needs the password as bytes and not as
  // text.
  nb::object plain = orv::call_method(c[2], ORV_STR("encode"), ORV_STR("utf-8"));
  nb::object key = attr(self, ORV_STR("password_des_key"));
  nb::object sealed = orv::call_method(g("EncryptionDesBase64").ptr(), ORV_STR("encode"), plain.ptr(), key.ptr());
  // From here on `password` holds the encrypted Base64 text, not what the caller passed in. This
  // is the form given to the base initialiser and sent as "trade_password" at login.
  set_attr(self, ORV_STR("password"), orv::call_method(sealed.ptr(), ORV_STR("decode"), ORV_STR("utf-8")));
  set_attr(self, ORV_STR("logger"), g("system_log"));
  // Collected once here and reused by each login of this client.
  set_attr(self, ORV_STR("system_info"), orv::call_method(self, ORV_STR("get_system_info")));
  // These three hold their starting values until `_make_session` succeeds. They are set before the
  // base initialiser runs, so code it reaches can already read them.
  set_attr(self, ORV_STR("_investor_key"), nb::int_(0));
  set_attr(self, ORV_STR("_channel_key"), nb::str(""));
  set_attr(self, ORV_STR("_service_type"), nb::int_(0));
  PyObject* base_init = orv::super_lookup(c.cls, self, ORV_STR("__init__"));
  nb::object password = attr(self, ORV_STR("password"));
  orv::call(base_init, self, Py_None, Py_None, Py_None, password.ptr());
  return nb::none();
}

// meta, data = reply: exactly two items.
std::pair<nb::object, nb::object> unpack_pair(nb::handle reply) {
  nb::object items = pysem::unpack(reply.ptr(), 2);
  // Each half gets a reference of its own, so both outlive `items`.
  return {orv::borrow(PyTuple_GET_ITEM(items.ptr(), 0)), orv::borrow(PyTuple_GET_ITEM(items.ptr(), 1))};
}

// The service type of a channel key: 2 to the number its second and third characters
// write; a key too short to have them counts as 0.
nb::object service_type(nb::handle channel_key) {
  // Worked through: "512" gives "12" and 2**12 = 4096; "507" gives "07" and 2**7 = 128; "5" gives
  // an empty slice, exponent 0 and so 1.
  nb::object digits = orv::steal(PySequence_GetSlice(channel_key.ptr(), 1, 3));
  // `int("")` raises ValueError, so the empty slice is handled apart.
  nb::object exponent = orv::check(PyObject_Length(digits.ptr())) > 0 ? orv::steal(PyNumber_Long(digits.ptr())) : nb::int_(0);
  // Two digits can write an exponent up to 99, far beyond a 64-bit integer, hence Python's own
  // power.
  return orv::steal(PyNumber_Power(nb::int_(2).ptr(), exponent.ptr(), Py_None));
}

// The key under which the platform service encrypted the authorisation code: hexadecimal
// characters 8 to 16 of the MD5 digest of user id, "exp" and version, joined.
nb::object authorisation_key(nb::handle user_id, nb::handle exp) {
  // Plain concatenation, where the order matters: "u1", "99" and "1.0" give "u1991.0". Nothing is
  // converted, so if the user id is text, an "exp" sent as a number raises TypeError.
  nb::object seed = orv::steal(PyNumber_Add(user_id.ptr(), exp.ptr()));
  seed = orv::steal(PyNumber_Add(seed.ptr(), g("__version__").ptr()));
  nb::object text = orv::call_method(seed.ptr(), ORV_STR("encode"), ORV_STR("utf-8"));
  nb::object digest =
      orv::call_method(orv::call_method(g("hashlib").ptr(), ORV_STR("md5"), text.ptr()).ptr(), ORV_STR("hexdigest"));
  return orv::steal(PySequence_GetSlice(digest.ptr(), 8, 16));
}

// _make_session(self, **kwargs): the futures login. The client's keys, broker and site
// change only once every step has succeeded.
nb::object client_make_session(Call& c) {
  PyObject* self = c.self;
  nb::object user_id = orv::call(g("get_user_id").ptr());
  nb::object trade_api = attr(g("ql_api").ptr(), ORV_STR("trade_api"));
  nb::object reply = trade_api(nb::arg("atype") = "futures");
  // The "data" field is hexadecimal text holding UTF-8 JSON: "7B7D" would be "{}". `b16decode`
  // accepts only upper-case digits by default and raises on lower-case ones.
  nb::object raw = orv::call_method(g("base64").ptr(), ORV_STR("b16decode"), item(reply, "data").ptr());
  nb::object info = orv::call_method(g("json").ptr(), ORV_STR("loads"),
                                     orv::call_method(raw.ptr(), ORV_STR("decode"), ORV_STR("utf-8")).ptr());

  // The broker is matched again from the user's own text at each login, which also draws a new
  // site.
  auto [qsinfo, site] =
      unpack_pair(orv::call_method(self, ORV_STR("select_site_auto"), attr(self, ORV_STR("broker_id")).ptr()));
  nb::object chosen =
      nb::str(kBrokerChosen).format(attr(self, ORV_STR("broker_id")), item(qsinfo, "qsname"), item(qsinfo, "qsid"));
  orv::call_method(g("user_log").ptr(), ORV_STR("info"), chosen.ptr());

  nb::object session_class = g("GatewaySession");
  // A copy, so that "begin" and the caller's keywords merged in below do not end up in `site`,
  // which is later stored on the client.
  nb::dict keywords = nb::borrow<nb::dict>(orv::call(reinterpret_cast<PyObject*>(&PyDict_Type), site.ptr()));
  nb::dict own;
  own["begin"] = nb::bytes("\x0f", 1);
  orv::merge_keywords(keywords.ptr(), own.ptr(), session_class.ptr());
  if (c.varkw.is_valid()) orv::merge_keywords(keywords.ptr(), c.varkw.ptr(), session_class.ptr());
  nb::object session = orv::steal(PyObject_Call(session_class.ptr(), nb::tuple().ptr(), keywords.ptr()));
  // The session's steps run in the same order as in the stock client: the two protocol steps,
  // `client_auth`, then `client_login`. The broker login below is a request over that session.
  orv::call_method(session.ptr(), ORV_STR("protocol_comfirm"));
  orv::call_method(session.ptr(), ORV_STR("protocol_auth"));

  // The key depends on the "exp" of this very reply, so the code and the key have to come from the
  // same `trade_api` answer.
  nb::object key = authorisation_key(user_id, item(reply, "exp"));
  nb::object auth_code =
      orv::call_method(g("EncryptionDesBase64").ptr(), ORV_STR("decode"), item(info, "auth_code").ptr(), key.ptr());
  attr(session.ptr(), ORV_STR("client_auth"))(nb::arg("auth_code") = auth_code);
  // This logs in the platform user; the broker account follows in the "login" arguments below.
  orv::call_method(session.ptr(), ORV_STR("client_login"), user_id.ptr(), ORV_STR("orvana"));

  nb::dict meta;
  meta["service_name"] = "rpc.account";
  meta["method_name"] = "login";
  nb::dict login;
  login["investor_id"] = attr(self, ORV_STR("account_id"));
  login["trade_password"] = attr(self, ORV_STR("password"));
  // The last argument 1 lets `system_info` replace entries of the same name set above.
  // "is_auto_confirm" is set after the merge, so it holds whatever `system_info` contains.
  orv::check(PyDict_Merge(login.ptr(), attr(self, ORV_STR("system_info")).ptr(), 1));
  login["is_auto_confirm"] = true;
  nb::dict args;
  args["client_id"] = user_id;
  args["qsid"] = item(qsinfo, "qsid");
  args["wtid"] = item(qsinfo, "wtid");
  args["login"] = login;
  auto [reply_meta, data] =
      unpack_pair(attr(session.ptr(), ORV_STR("request_json"))(nb::arg("meta") = meta, nb::arg("args") = args));
  // Any code other than 0 is a refusal. It raises before the first `set_attr` below, so the client
  // keeps the keys of an earlier login.
  if (pysem::truthy(attr(reply_meta.ptr(), ORV_STR("error_code")).ptr())) {
    nb::object text =
        orv::call_method(attr(reply_meta.ptr(), ORV_STR("error_text")).ptr(), ORV_STR("decode"), ORV_STR("utf-8"));
    orv::raise(PyExc_ValueError, orv::utf8(nb::str(kLoginFailed).format(text)));
  }
  nb::object investor_key = item(item(data, "login"), "investor_key");
  // Floor division drops the last two digits: an investor key of 51234 gives the channel key
  // "512", from which `service_type` makes 4096.
  nb::object channel_key = pysem::str(orv::steal(PyNumber_FloorDivide(investor_key.ptr(), nb::int_(100).ptr())).ptr());
  nb::object service = service_type(channel_key);
  // Built before the client is changed, because the lookup of "qsname" can fail; the assignments
  // that follow use only values already at hand.
  nb::object message = nb::str(kLoggedIn).format(item(qsinfo, "qsname"), attr(self, ORV_STR("account_id")));

  set_attr(self, ORV_STR("qsinfo"), qsinfo);
  set_attr(self, ORV_STR("site"), site);
  // `call_rpc` sends these three with each request, so they have to come from one and the same
  // login.
  set_attr(self, ORV_STR("_investor_key"), investor_key);
  set_attr(self, ORV_STR("_channel_key"), channel_key);
  set_attr(self, ORV_STR("_service_type"), service);
  orv::call_method(g("user_log").ptr(), ORV_STR("info"), message.ptr());
  return session;
}

// make_return(self, meta, result)
nb::object client_make_return(Call& c) {
  // The comparison gives a Python object, normally True or False, which goes into the result as it
  // is.
  nb::object success =
      orv::steal(PyObject_RichCompare(attr(c[0], ORV_STR("error_code")).ptr(), nb::int_(0).ptr(), Py_EQ));
  nb::object msg = orv::call_method(attr(c[0], ORV_STR("error_text")).ptr(), ORV_STR("decode"), ORV_STR("utf-8"));
  nb::dict out;
  out["success"] = success;
  out["msg"] = msg;
  out["result"] = orv::borrow(c[1]);
  return std::move(out);
}

// call_rpc(self, method_name, args={}, stream=False, service_name="rpc.trader.futures")
nb::object client_call_rpc(Call& c) {
  PyObject* self = c.self;
  nb::dict params;
  // Set first, so an "investor_key" in the caller's `args` replaces it. `params` is a new dict,
  // which leaves the caller's dict, and the default one shared between calls, unchanged.
  params["investor_key"] = attr(self, ORV_STR("_investor_key"));
  orv::call_method(params.ptr(), ORV_STR("update"), c[1]);
  nb::object call = attr(self, ORV_STR("call_rpc_json"));
  // `call_rpc_json` takes the service name before the method name, the reverse of the order in
  // this method's own signature.
  return call(orv::borrow(c[3]), orv::borrow(c[0]), params, nb::arg("stream") = orv::borrow(c[2]),
              nb::arg("channel_key") = attr(self, ORV_STR("_channel_key")),
              nb::arg("service_type") = attr(self, ORV_STR("_service_type")));
}

// __reduce_ex__(self, protocol): a logged-in client holds credentials; it is not pickled.
nb::object client_reduce_ex(Call& c) {
  // `copy.copy` and `copy.deepcopy` also go through `__reduce_ex__`, so they are refused as well.
  orv::raise(PyExc_TypeError, std::string("cannot pickle '") + Py_TYPE(c.self)->tp_name + "' object");
}

}  // namespace

ORVANA_MODULE(gatelink, m) {
  m.attr("__doc__") = kModuleDoc;
  // These are stored under the names they are imported by; the modules and objects below get
  // shorter names, which are the ones `g` asks for.
  for (const char* name : {"uuid", "json", "random", "base64", "hashlib", "platform", "requests", "difflib"})
    m.attr(name) = nb::module_::import_(name);
  m.attr("ET") = nb::module_::import_("xml.etree.ElementTree");
  m.attr("__version__") = nb::module_::import_("orvana").attr("__version__");
  m.attr("ql_api") = nb::module_::import_("orvana.mod.quillon.utils.callwire").attr("ql_api");
  nb::object logger = nb::module_::import_("orvana.utils.logger");
  m.attr("user_log") = logger.attr("user_log");
  m.attr("system_log") = logger.attr("system_log");
  m.attr("get_user_id") = nb::module_::import_("orvana.mod.quillon.utils.paths").attr("get_user_id");
  m.attr("datacollect") = nb::module_::import_("orvana.mod.tradeapi.ctp.datacollect");
  nb::object encryption = nb::module_::import_("orvana.mod.tradeapi.sdk.common.encryption");
  m.attr("EncryptionBase64") = encryption.attr("EncryptionBase64");
  m.attr("EncryptionDesBase64") = encryption.attr("EncryptionDesBase64");
  nb::object client = nb::module_::import_("orvana.mod.tradeapi.sdk.client");
  // The base class has the same name as the class built below, so it is kept under a name with an
  // underscore to stop one from replacing the other.
  m.attr("_GatewayClient") = client.attr("GatewayClient");
  m.attr("GatewaySession") = client.attr("GatewaySession");

  // The settings are class attributes, so a subclass can override them without touching the
  // methods. The default `qs_site_url` has no "{}", so `get_qs_site` sends the id as a query
  // parameter. `get_qs_info` replaces the empty `_qs_info` dict and does not fill it in place.
  orv::ClassBuilder(m, "GatewayClient", {m.attr("_GatewayClient")})
      .attr("_qs_info", nb::dict())
      .attr("qs_info_url", nb::str("https://futures.orvana.invalid/futures/ctp_address.xml"))
      .attr("_qs_site", nb::dict())
      .attr("qs_site_url", nb::str("https://futgw.orvana.invalid/futgwapi/api/trade/v1/trade/gateway/config"))
      .attr("request_timeout", nb::int_(10))
      .attr("broker_match_cutoff", nb::float_(0.6))
      .attr("password_des_key", nb::str("Qv5%mZ2k"))
      .classmethod<get_qs_info>("get_qs_info", {})
      .classmethod<get_qs_site>("get_qs_site", {"qsid"})
      .classmethod<select_site_auto>("select_site_auto", {"broker_id"})
      .classmethod<get_system_info>("get_system_info", {})
      .method<client_init>("__init__", {"broker_id", "account_id", "password"})
      .method<client_make_session>("_make_session", {orv::varkw("kwargs")})
      .method<client_make_return>("make_return", {"meta", "result"})
      .method<client_call_rpc>("call_rpc", {"method_name", orv::arg("args") = nb::dict(), orv::arg("stream") = Py_False,
                                            orv::arg("service_name") = nb::str("rpc.trader.futures")})
      .method<client_reduce_ex>("__reduce_ex__", {"protocol"})
      .finish();
}
