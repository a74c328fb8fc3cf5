// fake-camera: a network camera serving multipart MJPEG over HTTP or HTTPS, with Basic or Digest
// authentication, redirect and wrong-content-type modes. For tests and demos.
//
// It prints "listening ADDR:PORT" once ready, then one line per request:
// "request METHOD TARGET auth=none|basic|digest|bad".
// clang-format off
#include <utility>  // before Boost: its awaitable.hpp uses std::exchange unincluded
// clang-format on

#include <dirent.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Turns the command line into one Options object, builds the frame source and the authentication
// checker from it, then accepts connections and hands each to its own detached thread running
// serve(). For each request serve() first gets a verdict from Auth and prints it, then decides in
// a fixed order: path, redirect, challenge, single picture, endless stream. Options, Frames and
// Auth live in main() and are shared by reference among the threads. Options and Frames are only
// read once serving starts, while Auth guards its growing set of nonces with a mutex.
const char* kHelp = R"(usage: fake-camera [options]

Serves a multipart MJPEG stream ("multipart/x-mixed-replace; boundary=frame") of generated
frames, or of the JPEG files of a directory, on one path.

  --listen ADDR:PORT     address to listen on (default 127.0.0.1:0; port 0 picks a free one).
                         Prints "listening ADDR:PORT" on standard output when ready.
  --path PATH            the stream's path (default /video); other paths answer 404
  --fps N                frames per second (default 5)
  --size WxH             size of generated frames (default 640x360)
  --jpeg-dir DIR         serve the *.jpg/*.jpeg files of DIR in name order, in a loop
  --tls                  serve HTTPS; with no --cert, a self-signed certificate made at start
                         (a new one every start)
  --cert FILE --key FILE PEM certificate (chain allowed) and key for --tls
  --auth none|basic|digest   authentication asked for (default none)
  --user NAME --pass PASS    the accepted credentials (default u / p)
  --realm TEXT           realm of the challenges (default fake-camera)
  --algorithm MD5|SHA-256|MD5-sess   Digest algorithm (default MD5)
  --qop auth|auth-int|none           Digest qop offered (default auth)
  --also-basic           with --auth digest, also offer a Basic challenge (listed first)
  --redirect-to URL      answer the stream path with 302 to URL
  --redirects N          answer the stream path with a chain of N same-host 302s first
                         (redirects come before the authentication challenge)
  --content-type TEXT    answer 200 with one JPEG and this Content-Type (for example image/jpeg)
  --help                 this text

Every request is printed as "request METHOD TARGET auth=none|basic|digest|bad".
)";

// Filled once by parseArgs(), then held by reference in Frames, Auth and every connection thread,
// so it must outlive them and stay unchanged. An empty jpegDir, certFile, redirectTo or
// contentType means that the feature is off.
struct Options {
  std::string listen = "127.0.0.1:0";
  std::string path = "/video";
  double fps = 5;
  int width = 640, height = 360;
  std::string jpegDir;
  bool tls = false;
  std::string certFile, keyFile;
  std::string auth = "none";
  std::string user = "u", pass = "p";
  std::string realm = "fake-camera";
  std::string algorithm = "MD5";
  std::string qop = "auth";
  bool alsoBasic = false;
  std::string redirectTo;
  int redirects = 0;
  std::string contentType;
};

// Keeps lines from different connection threads whole. std::endl flushes each line, so a program
// reading through a pipe sees it at once.
std::mutex outMu;
void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::cout << line << std::endl;
}

// ---- frames ----

class Frames {
 public:
  // Loads every file into memory up front, so frame() needs no disk access and no lock later. The
  // suffix test is case-sensitive: "a.JPG" is passed over.
  explicit Frames(const Options& o) : o_(o) {
    if (!o.jpegDir.empty()) {
      std::vector<std::string> names;
      if (DIR* d = opendir(o.jpegDir.c_str())) {
        while (dirent* e = readdir(d)) {
          std::string n = e->d_name;
          if (n.ends_with(".jpg") || n.ends_with(".jpeg")) names.push_back(n);
        }
        closedir(d);
      }
      // readdir() promises no order. The sort compares text, so "10.jpg" comes before "2.jpg".
      std::sort(names.begin(), names.end());
      for (const auto& n : names) {
        std::ifstream f(o.jpegDir + "/" + n, std::ios::binary);
        files_.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      }
    }
  }
  // False when a directory was named but gave no matching file, which includes one that could not
  // be opened. main() stops in that case, so frame() does not fall back to generated pictures
  // behind a named directory.
  bool ok() const { return o_.jpegDir.empty() || !files_.empty(); }

  // The result depends only on n and on data fixed at construction, so threads may call this at
  // the same time. With 3 files, frame 7 is file 1. A failed compression gives an empty string.
  std::string frame(uint64_t n) {
    if (!files_.empty()) return files_[n % files_.size()];
    int w = o_.width, h = o_.height;
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    // The white bar moves 8 pixels a frame and wraps at the width: at 640 wide, frame 85 puts it
    // at 680 % 640 = 40.
    int bar = static_cast<int>((n * 8) % static_cast<uint64_t>(w));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Rows are packed without padding, three bytes a pixel. At 640x360 the pixel (320, 180)
        // starts at byte (180 * 640 + 320) * 3 = 346560, and its red and green are both 127.
        unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
        p[0] = static_cast<unsigned char>(x * 255 / w);
        p[1] = static_cast<unsigned char>(y * 255 / h);
        p[2] = static_cast<unsigned char>((n * 5) & 255);
        if (x >= bar && x < bar + 16) p[0] = p[1] = p[2] = 255;
      }
    }
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    std::string jpeg;
    // The pitch of 0 tells TurboJPEG that rows are tightly packed. Since out starts as null, the
    // library allocates the buffer itself, which is why it must be released with tjFree().
    if (tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 80, 0) == 0) {
      jpeg.assign(reinterpret_cast<char*>(out), size);
    }
    tjFree(out);
    tjDestroy(tj);
    return jpeg;
  }

 private:
  const Options& o_;
  std::vector<std::string> files_;
};

// ---- authentication ----

std::string hex(const unsigned char* p, size_t n) {
  // Lower case matters: the hex text is compared as a string and is itself fed into further
  // hashes.
  static const char* k = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[p[i] >> 4];
    s += k[p[i] & 15];
  }
  return s;
}

// Returns hex text, not raw bytes, because Digest authentication builds its outer hashes from the
// hex form of the inner ones.
std::string digest(bool sha256, const std::string& in) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, sha256 ? EVP_sha256() : EVP_md5(), nullptr);
  return hex(md, len);
}

std::string b64(const std::string& in) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock() appends. For "u:p" that is 5 bytes; the call returns 4 and the resize drops
  // the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string randomHex(size_t n) {
  std::vector<unsigned char> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return hex(b.data(), n);
}

// key=value and key="quoted \"value\"" pairs of an Authorization header.
std::map<std::string, std::string> authParams(const std::string& s) {
  // For example, Username="a\"b", nc=00000001 gives username → a"b and nc → 00000001. A rest
  // without '=' ends the parse, and a repeated key keeps its last value.
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == ',')) ++i;
    size_t eq = s.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = s.substr(i, eq - i);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    // Names are lowered so that check() finds them however the client spelled them; values keep
    // their case.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    i = eq + 1;
    while (i < s.size() && s[i] == ' ') ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value. A backslash that is the last character is kept as it is.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i++];
      }
      // Steps over the closing quote. If the text ended without one, i is now one past the size,
      // and the i < s.size() tests end the parse.
      ++i;
    } else {
      while (i < s.size() && s[i] != ',') value += s[i++];
      while (!value.empty() && value.back() == ' ') value.pop_back();
    }
    out[key] = value;
  }
  return out;
}

class Auth {
 public:
  explicit Auth(const Options& o) : o_(o) {}

  // "none" (nothing needed or nothing sent), "basic", "digest" when accepted, "bad" otherwise.
  std::string check(const std::string& method, const std::string& target, const std::string& header,
                    bool& accepted) {
    // Set before the early returns so that each of them leaves a defined answer. The returned word
    // is only for the log; accepted decides access. With --auth none, a Digest header is logged as
    // "bad" yet still let through.
    accepted = o_.auth == "none";
    if (header.empty()) return "none";
    size_t sp = header.find(' ');
    std::string scheme = header.substr(0, sp);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string rest = sp == std::string::npos ? "" : header.substr(sp + 1);
    if (scheme == "basic") {
      // Compares the encoded forms, so nothing the client sent has to be decoded: the default u /
      // p must arrive as "dTpw".
      bool good = (o_.auth == "basic" || o_.alsoBasic) && rest == b64(o_.user + ":" + o_.pass);
      accepted = accepted || good;
      return good ? "basic" : "bad";
    }
    if (scheme != "digest" || o_.auth != "digest") return "bad";
    auto p = authParams(rest);
    std::string nonce = p["nonce"];
    {
      // Only nonces handed out by challenges() pass. The set is shared by all connections and
      // nothing is removed from it, so a client may answer on a new connection and reuse a nonce
      // for later requests. The lock covers just the lookup, not the hashing below.
      std::lock_guard lock(mu_);
      if (!nonces_.count(nonce)) return "bad";
    }
    std::string alg = o_.algorithm;
    bool sess = alg == "MD5-sess";
    bool sha = alg == "SHA-256";
    // The parameter may be left out. If present it must match the configured name exactly, except
    // that MD5-sess may also be written MD5-SESS.
    if (p.count("algorithm") && p["algorithm"] != (sess ? "MD5-SESS" : alg) &&
        p["algorithm"] != alg) {
      return "bad";
    }
    if (p["username"] != o_.user || p["realm"] != o_.realm) return "bad";
    if (p["uri"] != target) return "bad";  // the answer must be for this very request
    std::string ha1 = digest(sha, o_.user + ":" + o_.realm + ":" + o_.pass);
    // The session variant mixes both nonces into the first hash; sha is false here, so it stays
    // MD5.
    if (sess) ha1 = digest(sha, ha1 + ":" + nonce + ":" + p["cnonce"]);
    std::string ha2 = digest(sha, method + ":" + p["uri"]);
    std::string want;
    if (o_.qop == "none") {
      // Without a qop the response leaves out the request counter, the client nonce and the qop
      // itself.
      want = digest(sha, ha1 + ":" + nonce + ":" + ha2);
    } else {
      if (p["qop"] != o_.qop) return "bad";
      if (o_.qop == "auth-int") ha2 = digest(sha, method + ":" + p["uri"] + ":" + digest(sha, ""));
      want = digest(
          sha, ha1 + ":" + nonce + ":" + p["nc"] + ":" + p["cnonce"] + ":" + p["qop"] + ":" + ha2);
    }
    bool good = p["response"] == want && p["opaque"] == opaque_;
    accepted = good;
    return good ? "digest" : "bad";
  }

  // Every call issues and remembers a fresh nonce, so a client whose answer was refused gets a new
  // one to try with. The list order becomes the order of the WWW-Authenticate headers.
  std::vector<std::string> challenges() {
    std::vector<std::string> out;
    if (o_.auth == "basic" || o_.alsoBasic) out.push_back("Basic realm=\"" + o_.realm + "\"");
    if (o_.auth == "digest") {
      std::string nonce = randomHex(16);
      {
        std::lock_guard lock(mu_);
        nonces_.insert(nonce);
      }
      std::string c = "Digest realm=\"" + o_.realm + "\", nonce=\"" + nonce + "\"";
      if (o_.qop != "none") c += ", qop=\"" + o_.qop + "\"";
      c += ", algorithm=" + o_.algorithm + ", opaque=\"" + opaque_ + "\"";
      out.push_back(c);
    }
    return out;
  }

 private:
  const Options& o_;
  // One value for the whole run, which clients must send back unchanged: 8 random bytes make 16
  // hex digits.
  std::string opaque_ = randomHex(8);
  std::mutex mu_;
  std::set<std::string> nonces_;  // guarded by mu_
};

// ---- certificates ----

bool makeSelfSigned(const std::string& address, std::string& certPem, std::string& keyPem) {
  // Failing to make the key is the one case that returns false, with both output strings left
  // untouched.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return false;
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, which the extension added below
  // requires.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::time(nullptr)));
  // Starting an hour in the past tolerates a client whose clock runs a little behind; the end is
  // 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fake-camera"), -1, -1, 0);
  // Issuer equal to subject, together with signing by the certificate's own key, makes it
  // self-signed. The name belongs to x and is not freed separately.
  X509_set_issuer_name(x, name);
  std::string san = "DNS:fake-camera,DNS:localhost";
  if (!address.empty()) san += ",IP:" + address;
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str())) {
    // X509_add_ext() stores a copy, so the extension is still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers every field, so all changes to the certificate must come before it.
  X509_sign(x, key, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // data points into the BIO's own memory, so the text must be copied before BIO_free().
  certPem.assign(data, static_cast<size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &data);
  keyPem.assign(data, static_cast<size_t>(n));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return true;
}

// ---- serving ----

template <class Stream>
void serve(Stream& s, const Options& o, Frames& frames, Auth& auth) {
  // Lives outside the loop because a read may already take in the start of the next request; a new
  // buffer each time would lose those bytes.
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(s, buf, req, ec);
    if (ec) return;
    std::string target(req.target());
    // Routing ignores the query, while check() gets the full target, which a Digest answer's uri
    // must equal.
    std::string path = target.substr(0, target.find('?'));
    bool accepted = false;
    std::string how = auth.check(std::string(req.method_string()), target,
                                 std::string(req[http::field::authorization]), accepted);
    say("request " + std::string(req.method_string()) + " " + target + " auth=" + how);

    // Sends a complete response and returns true if the connection can carry another request;
    // callers leave serve() on false.
    auto reply = [&](http::status st, const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
      http::response<http::string_body> res{st, req.version()};
      res.set(http::field::server, "fake-camera");
      // insert() rather than set(), since set() would replace the first of two WWW-Authenticate
      // headers.
      for (const auto& [k, v] : headers) res.insert(k, v);
      res.body() = body;
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      http::write(s, res, ec);
      return !ec && req.keep_alive();
    };

    bool isStream = path == o.path;
    int hop = 0;
    // With --redirects 2 the chain is /video, /video/hop1, /video/hop2, and the last one is served
    // because 2 < 2 fails. /video/hop3 gives 404, as does a suffix that is not a number, which
    // atoi() turns into 0.
    if (path.starts_with(o.path + "/hop")) {
      hop = std::atoi(path.substr(o.path.size() + 4).c_str());
      isStream = hop > 0 && hop <= o.redirects;
    }
    if (!isStream) {
      if (!reply(http::status::not_found, "not found\n", {})) return;
      continue;
    }
    // Tested before the chain, so with both options given this target wins and no hop is issued.
    if (!o.redirectTo.empty()) {
      if (!reply(http::status::found, "", {{"Location", o.redirectTo}})) return;
      continue;
    }
    if (hop < o.redirects) {
      std::string next = o.path + "/hop" + std::to_string(hop + 1);
      if (!reply(http::status::found, "", {{"Location", next}})) return;
      continue;
    }
    if (!accepted) {
      std::vector<std::pair<std::string, std::string>> h;
      for (const auto& c : auth.challenges()) h.emplace_back("WWW-Authenticate", c);
      if (!reply(http::status::unauthorized, "unauthorized\n", h)) return;
      continue;
    }
    if (!o.contentType.empty()) {
      (void)reply(http::status::ok, frames.frame(0), {{"Content-Type", o.contentType}});
      return;
    }
    // Written by hand because the body has no known length: it runs until the connection closes.
    std::string head =
        "HTTP/1.1 200 OK\r\nServer: fake-camera\r\nContent-Type: multipart/x-mixed-replace; "
        "boundary=frame\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(head), ec);
    // The floor of 0.1 avoids dividing by zero: 5 fps gives 200 ms, while 0, a negative number or
    // text that is not a number gives 10 seconds.
    auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / std::max(0.1, o.fps)));
    auto next = std::chrono::steady_clock::now();
    // Each connection starts at frame 0 and runs until a write fails, normally because the client
    // has left. A failed write of the head above ends it before the first frame.
    for (uint64_t n = 0; !ec; ++n) {
      std::string jpeg = frames.frame(n);
      std::string part =
          "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
          "\r\n\r\n" + jpeg + "\r\n";
      asio::write(s, asio::buffer(part), ec);
      // Deadlines advance by a fixed step instead of being counted from now, so encoding and
      // sending time does not add up. After a slow write the deadline may have passed already, and
      // frames follow without a pause until it is caught up.
      next += period;
      std::this_thread::sleep_until(next);
    }
    return;
  }
}

bool parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i past the value, so the loop does not read it as an option. The next argument is
    // taken whatever it looks like, even if it starts with dashes.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "fake-camera: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kHelp;
      std::exit(0);
    } else if (a == "--listen") {
      o.listen = value();
    } else if (a == "--path") {
      o.path = value();
    } else if (a == "--fps") {
      o.fps = std::atof(value().c_str());
    } else if (a == "--size") {
      std::string v = value();
      // The upper limit bounds a generated frame's pixel buffer to 8192 * 8192 * 3 bytes, about
      // 201 MB; the lower one leaves room for the 16-pixel bar.
      if (std::sscanf(v.c_str(), "%dx%d", &o.width, &o.height) != 2 || o.width < 16 ||
          o.height < 16 || o.width > 8192 || o.height > 8192) {
        std::cerr << "fake-camera: bad --size\n";
        return false;
      }
    } else if (a == "--jpeg-dir") {
      o.jpegDir = value();
    } else if (a == "--tls") {
      o.tls = true;
    } else if (a == "--cert") {
      o.certFile = value();
    } else if (a == "--key") {
      o.keyFile = value();
    } else if (a == "--auth") {
      o.auth = value();
      if (o.auth != "none" && o.auth != "basic" && o.auth != "digest") return false;
    } else if (a == "--user") {
      o.user = value();
    } else if (a == "--pass") {
      o.pass = value();
    } else if (a == "--realm") {
      o.realm = value();
    } else if (a == "--algorithm") {
      o.algorithm = value();
      if (o.algorithm != "MD5" && o.algorithm != "SHA-256" && o.algorithm != "MD5-sess") {
        return false;
      }
    } else if (a == "--qop") {
      o.qop = value();
      if (o.qop != "auth" && o.qop != "auth-int" && o.qop != "none") return false;
    } else if (a == "--also-basic") {
      o.alsoBasic = true;
    } else if (a == "--redirect-to") {
      o.redirectTo = value();
    } else if (a == "--redirects") {
      o.redirects = std::atoi(value().c_str());
    } else if (a == "--content-type") {
      o.contentType = value();
    } else {
      std::cerr << "fake-camera: unknown option " << a << " (see --help)\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) return 2;
  Frames frames(o);
  if (!frames.ok()) {
    std::cerr << "fake-camera: no JPEG files in " << o.jpegDir << "\n";
    return 2;
  }
  Auth auth(o);
  // The last colon separates the port, because IPv6 addresses contain colons too: "[::1]:8080"
  // gives the host "[::1]", whose brackets come off below, and port 8080.
  size_t colon = o.listen.rfind(':');
  if (colon == std::string::npos) {
    std::cerr << "fake-camera: --listen needs ADDR:PORT\n";
    return 2;
  }
  std::string host = o.listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  int port = std::atoi(o.listen.substr(colon + 1).c_str());
  try {
    asio::io_context io;
    auto addr = asio::ip::make_address(host);
    tcp::acceptor acceptor(io, tcp::endpoint(addr, static_cast<unsigned short>(port)));
    // Stays null for plain HTTP, which is how the connection threads tell the modes apart. Each
    // thread holds its own reference to the context.
    std::shared_ptr<asio::ssl::context> ssl;
    if (o.tls) {
      ssl = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
      std::string certPem, keyPem;
      if (!o.certFile.empty()) {
        std::ifstream c(o.certFile), k(o.keyFile);
        certPem.assign(std::istreambuf_iterator<char>(c), std::istreambuf_iterator<char>());
        keyPem.assign(std::istreambuf_iterator<char>(k), std::istreambuf_iterator<char>());
      } else if (!makeSelfSigned(host, certPem, keyPem)) {
        std::cerr << "fake-camera: cannot make a certificate\n";
        return 1;
      }
      ssl->use_certificate_chain(asio::buffer(certPem));
      ssl->use_private_key(asio::buffer(keyPem), asio::ssl::context::pem);
    }
    // Asks the socket rather than the options, since with port 0 the system picks the number at
    // bind time. The acceptor is already listening here, so a client can connect as soon as it
    // reads the printed line.
    auto ep = acceptor.local_endpoint();
    std::string shown =
        ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
    say("listening " + shown + ":" + std::to_string(ep.port()));
    for (;;) {
      tcp::socket sock(io);
      acceptor.accept(sock);
      // All I/O is blocking, so io.run() is not needed, and one endless stream holds up only its
      // own thread. The lambda is mutable because the socket is moved on into the TLS stream.
      std::thread([sock = std::move(sock), ssl, &o, &frames, &auth]() mutable {
        beast::error_code ec;
        if (ssl) {
          asio::ssl::stream<tcp::socket> s(std::move(sock), *ssl);
          // The error_code forms keep a failed handshake or shutdown from throwing; an exception
          // leaving a thread would end the whole program.
          s.handshake(asio::ssl::stream_base::server, ec);
          if (!ec) serve(s, o, frames, auth);
          s.shutdown(ec);
        } else {
          serve(sock, o, frames, auth);
          sock.shutdown(tcp::socket::shutdown_both, ec);
        }
      }).detach();
    }
  } catch (const std::exception& e) {
    // A malformed address, a port in use or a PEM text that does not load ends here with status 1,
    // while usage errors give 2.
    std::cerr << "fake-camera: " << e.what() << "\n";
    return 1;
  }
}
