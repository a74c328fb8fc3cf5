// fake-onvif: an ONVIF camera for tests and demos. It answers WS-Discovery probes and the
// GetCapabilities, GetProfiles and GetStreamUri requests, checking the WS-Security UsernameToken
// digest when a user is configured.
//
// It prints "listening ADDR:PORT" once ready (then "media ADDR:PORT" for a separate media
// listener and "discovery ADDR" once it has joined the multicast group), and one line per
// exchange: "probe ID exact=0|1 from ADDR:PORT" and
// "request ACTION auth=none|ok|bad on=main|media header-action=ACTION [token=TOKEN]".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Printed to stdout for --help with exit code 0, and to stderr after an unknown option with exit
// code 2. The notes after // in the sample are for the reader only: load parses strict JSON and
// rejects a file that keeps them. The defaults named here repeat the initializers in Profile and
// Settings, so change both together.
const char* kHelp = R"(usage: fake-onvif --listen ADDR:PORT [options]

Answers SOAP 1.2 requests of the device and media services on one HTTP listener (any path) and,
with --discovery, WS-Discovery probes on UDP 239.255.255.250:3702.

  --listen ADDR:PORT    HTTP listener (port 0 picks a free one); prints "listening ADDR:PORT"
  --config FILE         JSON settings (below)
  --discovery ADDR      join the WS-Discovery group on the interface with this IPv4 address
                        and answer probes; prints "discovery ADDR"
  --user NAME --password PASS   accepted credentials (no user: no authentication asked)
  --help                this text

Settings (all optional):
  {"user": "admin", "password": "secret",
   "name": "Front Door",              // announced as the scope onvif://www.onvif.org/name/...
   "scopes": ["onvif://www.onvif.org/location/hall"],   // further scopes
   "xaddrs": ["http://10.0.0.7/onvif/device_service"],  // announced service addresses
                                      // (default: http://LISTEN/onvif/device_service)
   "mediaListen": "ADDR:PORT",        // a second listener for the media service; prints
                                      // "media ADDR:PORT" (default: the main listener)
   "mediaXAddr": "http://...",        // media address in GetCapabilities (default: the media
                                      // listener's http://ADDR:PORT/onvif/media_service)
   "streamUri": "rtsp://{host}:554/{token}",  // {host}: the listener's address, {token}
   "fault": ["GetStreamUri"],         // actions answered 200 with a SOAP Fault
   "status": {"GetProfiles": 500},    // actions answered with this HTTP status
   "profiles": [{"token": "main", "width": 2560, "height": 1440, "fps": 25, "interval": 1,
                 "encoding": "H264", "source": "vs0", "bounds": [0, 0, 2560, 1440]}]}
Profiles default to one 1920x1080 H264 profile "main" at 25 fps. A profile without "source" or
"bounds" uses "vs0" and the first profile's resolution.
)";

using nlohmann::json;

// The initializers double as the fallbacks load uses for keys a profile leaves out. GetStreamUri
// looks profiles up by token, and with duplicate tokens the first one wins.
struct Profile {
  std::string token, encoding = "H264", source = "vs0";
  int width = 1920, height = 1080, fps = 25, interval = 1;
  // Four numbers: x, y, width, height. With any other count, profiles() uses the first profile's
  // resolution instead.
  std::vector<int> bounds;
};

// Filled by load and the command line in main, then copied into Device, so later changes to main's
// own copy do not reach the answers.
struct Settings {
  std::string listen, discovery;
  std::string user, password, name = "Fake ONVIF";
  std::vector<std::string> scopes, xaddrs, faults;
  std::string mediaListen, mediaXAddr, streamUri = "rtsp://{host}:554/{token}";
  // Maps an action to an integer HTTP status. It starts as an object, not null, and load refuses
  // values that are not integers, so answer can convert an entry without a check.
  json status = json::object();
  std::vector<Profile> profiles;
};

// Only these lines and the help text go to stdout; errors go to stderr, so a test can parse stdout
// line by line.
void say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: tests read it as it comes
}

std::string base64(std::string_view b) {
  // Every started group of 3 bytes becomes 4 characters: the 20 bytes of a SHA-1 digest give 4 *
  // (22 / 3) = 28. EVP_EncodeBlock also writes a NUL after them, which falls on the string's own
  // terminator and is not counted in n.
  std::string out(4 * ((b.size() + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Returns nullopt for text whose length is not a multiple of 4 or that OpenSSL rejects; checkAuth
// reports such a nonce as bad.
std::optional<std::string> unbase64(const std::string& s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out(s.size() / 4 * 3, '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as decoded zero bytes, so each trailing '=' takes one byte off.
  // "TWE=" decodes to 3 bytes and is cut to the 2 bytes "Ma"; "TQ==" is cut to 1. Left in, those
  // zeros would change the digest computed from the nonce.
  if (!s.empty() && s.back() == '=') --len;
  if (s.size() > 1 && s[s.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// Encodes the 20 raw digest bytes, not their hex form, as the UsernameToken digest requires.
std::string sha1Base64(const std::string& in) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  return base64(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// Makes text fit for element content and for attributes in double quotes, the only kind the
// templates here use; a single quote passes unchanged. Apply it exactly once per value, because a
// second pass would turn "&amp;" into "&amp;amp;".
std::string esc(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&':
        o += "&amp;";
        break;
      case '<':
        o += "&lt;";
        break;
      case '>':
        o += "&gt;";
        break;
      case '"':
        o += "&quot;";
        break;
      default:
        o += c;
    }
  }
  return o;
}

// Percent-encodes every byte outside the unreserved URI characters, so "Front Door" becomes
// "Front%20Door". Scopes are sent as a list separated by spaces, and a raw space in the name would
// split its scope in two.
std::string pathEscape(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string o;
  // Unsigned, so that bytes from 128 up are valid arguments for isalnum and the shift below gives
  // an index from 0 to 15.
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      o += static_cast<char>(c);
    } else {
      o += '%';
      o += kHex[c >> 4];
      o += kHex[c & 15];
    }
  }
  return o;
}

// Drops the namespace prefix: "trt:GetProfiles" gives "GetProfiles", and a name without a colon is
// returned whole. The view points into the argument, so it must not outlive the XML document that
// owns the name.
std::string_view local(const char* n) {
  std::string_view s(n);
  size_t c = s.rfind(':');
  return c == std::string_view::npos ? s : s.substr(c + 1);
}

// Returns the first element below root, in document order and at any depth, whose name matches
// without its prefix. Clients may therefore choose their own prefixes. Without a match the result
// is a null node, which tests false.
pugi::xml_node find(pugi::xml_node root, std::string_view name) {
  pugi::xml_node found;
  struct Walker : pugi::xml_tree_walker {
    std::string_view name;
    pugi::xml_node* out;
    bool for_each(pugi::xml_node& n) override {
      if (n.type() == pugi::node_element && local(n.name()) == name) {
        *out = n;
        // Returning false ends the traversal, which is what makes the first match win.
        return false;
      }
      return true;
    }
  } w;
  w.name = name;
  w.out = &found;
  root.traverse(w);
  return found;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty, or the loop would never end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Template for exactProbe, which puts the received id in place of "uuid:ID" and compares byte by
// byte. Changing even one space or the order of attributes here changes which probes are logged as
// exact=1.
const char* kProbe =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><e:Envelope "
    "xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
    "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
    "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><e:Header><w:MessageID>uuid:ID"
    "</w:MessageID><w:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To><w:Action>"
    "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action></e:Header><e:Body>"
    "<d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body></e:Envelope>";

// Declares the prefixes that the answer bodies use, including ter, which appears only inside the
// text of fault subcodes. Each answer built on it must end with kEnvelopeTail.
const char* kEnvelopeHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<env:Envelope "
    "xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
    "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
    "xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
    "xmlns:ter=\"http://www.onvif.org/ver10/error\"><env:Body>";
const char* kEnvelopeTail = "</env:Body></env:Envelope>\n";

// Both arguments go into the XML unescaped, so pass only fixed text without markup characters, as
// the callers here do. The HTTP status is chosen separately by the caller.
std::string fault(const std::string& subcode, const std::string& reason) {
  return std::string(kEnvelopeHead) +
         "<env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode><env:Value>" +
         subcode + "</env:Value></env:Subcode></env:Code><env:Reason><env:Text xml:lang=\"en\">" +
         reason + "</env:Text></env:Reason></env:Fault>" + kEnvelopeTail;
}

struct Endpoint {
  std::string host;
  int port = 0;
};

std::optional<Endpoint> splitHostPort(const std::string& s) {
  size_t c = s.rfind(':');
  if (c == std::string::npos) return std::nullopt;
  return Endpoint{s.substr(0, c), std::atoi(s.c_str() + c + 1)};
}

// Opens the listener or ends the process with exit code 1. main passes the port field of the same
// endpoint as the output, so port must be written only after the last use of ep.port.
int listenTCP(const Endpoint& ep, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(ep.port));
  if (inet_pton(AF_INET, ep.host.c_str(), &a.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    std::cerr << "fake-onvif: cannot listen on " << ep.host << ":" << ep.port << ": "
              << std::strerror(errno) << "\n";
    std::exit(1);
  }
  socklen_t len = sizeof a;
  // With port 0 the kernel picks a free port, and only the bound socket knows which. The printed
  // line and the announced addresses depend on reading it back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Builds every answer from the settings and the two endpoints, without touching a socket. main
// opens the listeners and passes requests in through serve and probes through probeMatch.
class Device {
 public:
  explicit Device(Settings s) : s_(std::move(s)) {}

  // Must be set before the first answer, once the listeners are open, since the real ports are
  // known only then. Without a second listener both hold the same endpoint.
  Endpoint main, media;

  std::string serviceAddress() const {
    return "http://" + main.host + ":" + std::to_string(main.port) + "/onvif/device_service";
  }
  std::string mediaAddress() const {
    if (!s_.mediaXAddr.empty()) return s_.mediaXAddr;
    return "http://" + media.host + ":" + std::to_string(media.port) + "/onvif/media_service";
  }

  // One SOAP exchange: the status and the answer body.
  std::pair<int, std::string> answer(const std::string& contentType, const std::string& body,
                                     const char* listener) {
    pugi::xml_document doc;
    if (!doc.load_buffer(body.data(), body.size())) {
      say("request invalid-xml");
      return {400, fault("ter:WellFormed", "malformed request")};
    }
    pugi::xml_node bodyEl = find(doc, "Body");
    // pugixml's default parsing drops comments and whitespace between elements, so the first child
    // is the request element even in indented XML. With no Body or an empty one the action stays
    // empty and normally ends in the unsupported fault below.
    pugi::xml_node req = bodyEl ? bodyEl.first_child() : pugi::xml_node();
    std::string action = req ? std::string(local(req.name())) : "";
    std::string headerAction;
    if (size_t at = contentType.find("action=\""); at != std::string::npos) {
      size_t end = contentType.find('"', at + 8);
      // The 8 is the length of action=" up to and including the quote. If the closing quote is
      // missing, the rest of the header is taken. This value is only logged; the element in the
      // body decides the action.
      headerAction = contentType.substr(at + 8, end - at - 8);
    }
    // Checked and logged before any refusal, so a test can see how a client authenticated even
    // when it gets a 401 or no user is configured.
    std::string auth = checkAuth(doc);
    std::string line = "request " + action + " auth=" + auth + " on=" + listener +
                       " header-action=" + headerAction;
    std::string token;
    if (pugi::xml_node t = find(doc, "ProfileToken")) {
      token = t.text().get();
      line += " token=" + token;
    }
    say(line);

    // Covers every action, GetCapabilities included, and comes before the configured statuses and
    // faults, so those show only to a client with accepted credentials.
    if (!s_.user.empty() && auth != "ok") {
      return {401, fault("ter:NotAuthorized", "Sender not Authorized")};
    }
    // Tested before the fault list, so an action named in both gets the HTTP status. With
    // {"GetProfiles": 500} the client receives status 500 and a SOAP Fault as the body.
    if (s_.status.contains(action)) return {s_.status[action].get<int>(), fault("ter:Failed", "x")};
    for (const auto& f : s_.faults) {
      if (f == action) return {200, fault("ter:ActionNotSupported", "configured fault")};
    }
    if (action == "GetCapabilities") return {200, capabilities()};
    if (action == "GetProfiles") return {200, profiles()};
    if (action == "GetStreamUri") {
      for (const Profile& p : s_.profiles) {
        if (p.token == token) return {200, streamUri(p)};
      }
      // An unknown or absent token is reported as a SOAP Fault under HTTP 200, so the client has
      // to read the body to notice the failure.
      return {200, fault("ter:NoProfile", "no such profile")};
    }
    return {200, fault("ter:ActionNotSupported", "unsupported")};
  }

  // Builds the ProbeMatches reply, with relatesTo carrying the probe's MessageID so that the
  // sender can match the two. Scopes and addresses are each joined by single spaces into one
  // element; configured scopes are used as written, while the name is percent-encoded first.
  std::string probeMatch(const std::string& relatesTo) const {
    std::string scopes = "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/" +
                         pathEscape(s_.name) + " onvif://www.onvif.org/hardware/FakeCam";
    for (const auto& sc : s_.scopes) scopes += " " + sc;
    std::string xaddrs;
    for (const auto& x : s_.xaddrs) xaddrs += (xaddrs.empty() ? "" : " ") + x;
    // Falls back to the main listener's address, so a reply always announces at least one address.
    if (xaddrs.empty()) xaddrs = serviceAddress();
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
           "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
           "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><SOAP-ENV:Header>"
           "<wsa:MessageID>uuid:5a1e0c3c-0000-4000-8000-fa4e0001</wsa:MessageID>"
           "<wsa:RelatesTo>" +
           esc(relatesTo) +
           "</wsa:RelatesTo><wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/"
           "anonymous</wsa:To><wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/"
           "ProbeMatches</wsa:Action></SOAP-ENV:Header><SOAP-ENV:Body><d:ProbeMatches>"
           "<d:ProbeMatch><wsa:EndpointReference><wsa:Address>urn:uuid:fa4e0001</wsa:Address>"
           "</wsa:EndpointReference><d:Types>dn:NetworkVideoTransmitter</d:Types><d:Scopes>" +
           esc(scopes) + "</d:Scopes><d:XAddrs>" + esc(xaddrs) +
           "</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch></d:ProbeMatches>"
           "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  }

  // True only if the datagram equals kProbe byte for byte with its own id filled in. id is set for
  // any parsable XML, even when the result is false, because main answers by id and uses exactness
  // only for the log. Unparsable input leaves id unchanged.
  static bool exactProbe(const std::string& datagram, std::string& id) {
    pugi::xml_document doc;
    if (!doc.load_buffer(datagram.data(), datagram.size())) return false;
    pugi::xml_node m = find(doc, "MessageID");
    id = m ? m.text().get() : "";
    if (id.rfind("uuid:", 0) != 0) return false;
    return datagram == replaceAll(kProbe, "uuid:ID", id);
  }

 private:
  // Gives "none" without a UsernameToken, "ok" when user and digest match, and "bad" for
  // everything else, such as a missing field or a password sent as plain text.
  std::string checkAuth(const pugi::xml_document& doc) const {
    pugi::xml_node tok = find(doc, "UsernameToken");
    if (!tok) return "none";
    // Searched below the token, not in the whole document, so elements with the same names in the
    // request body are not mistaken for credentials.
    pugi::xml_node user = find(tok, "Username"), pass = find(tok, "Password"),
                   nonce = find(tok, "Nonce"), created = find(tok, "Created");
    if (!user || !pass || !nonce || !created) return "bad";
    if (std::string(pass.attribute("Type").value()).find("#PasswordDigest") == std::string::npos) {
      return "bad";
    }
    auto n = unbase64(nonce.text().get());
    if (!n) return "bad";
    // The digest is Base64(SHA-1(nonce + created + password)). The nonce enters as decoded bytes,
    // while created enters exactly as the client wrote it, since any reformatting of the time
    // would change the hash.
    std::string expect = sha1Base64(*n + created.text().get() + s_.password);
    return user.text().get() == s_.user && pass.text().get() == expect ? "ok" : "bad";
  }

  // The Analytics address comes first and names the port after the main one, for example 8081 for
  // 8080. A client must therefore pick the XAddr under Media, not the first in the document. The
  // host needs no escaping because inet_pton has accepted it as an IPv4 address; the media address
  // may come from the settings and does.
  std::string capabilities() const {
    return std::string(kEnvelopeHead) +
           "<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Analytics><tt:XAddr>http://" +
           main.host + ":" + std::to_string(main.port + 1) +
           "/onvif/analytics</tt:XAddr></tt:Analytics><tt:Device><tt:XAddr>" + serviceAddress() +
           "</tt:XAddr></tt:Device><tt:Media><tt:XAddr>" + esc(mediaAddress()) +
           "</tt:XAddr><tt:StreamingCapabilities><tt:RTPMulticast>false</tt:RTPMulticast>"
           "<tt:RTP_TCP>true</tt:RTP_TCP><tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP>"
           "</tt:StreamingCapabilities></tt:Media></tds:Capabilities>"
           "</tds:GetCapabilitiesResponse>" +
           kEnvelopeTail;
  }

  std::string profiles() const {
    std::string out = std::string(kEnvelopeHead) + "<trt:GetProfilesResponse>";
    for (const Profile& p : s_.profiles) {
      std::vector<int> b = p.bounds;
      // With a first profile of 2560x1440 and a second of 640x360, neither with bounds, both
      // report 0, 0, 2560, 1440: the bounds describe the shared source, not the encoded size.
      // front() exists because this runs only inside the loop over the profiles.
      if (b.size() != 4) b = {0, 0, s_.profiles.front().width, s_.profiles.front().height};
      out += "<trt:Profiles token=\"" + esc(p.token) + "\" fixed=\"true\"><tt:Name>" +
             esc(p.token) + "</tt:Name><tt:VideoSourceConfiguration token=\"vsc\"><tt:Name>vsc" +
             "</tt:Name><tt:UseCount>2</tt:UseCount><tt:SourceToken>" + esc(p.source) +
             "</tt:SourceToken><tt:Bounds x=\"" + std::to_string(b[0]) + "\" y=\"" +
             std::to_string(b[1]) + "\" width=\"" + std::to_string(b[2]) + "\" height=\"" +
             std::to_string(b[3]) +
             "\"></tt:Bounds></tt:VideoSourceConfiguration><tt:VideoEncoderConfiguration "
             "token=\"enc-" +
             esc(p.token) + "\"><tt:Name>enc</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>" +
             esc(p.encoding) + "</tt:Encoding><tt:Resolution><tt:Width>" + std::to_string(p.width) +
             "</tt:Width><tt:Height>" + std::to_string(p.height) +
             "</tt:Height></tt:Resolution><tt:Quality>5</tt:Quality><tt:RateControl>"
             "<tt:FrameRateLimit>" +
             std::to_string(p.fps) + "</tt:FrameRateLimit><tt:EncodingInterval>" +
             std::to_string(p.interval) +
             "</tt:EncodingInterval><tt:BitrateLimit>4096</tt:BitrateLimit></tt:RateControl>"
             "</tt:VideoEncoderConfiguration></trt:Profiles>";
    }
    return out + "</trt:GetProfilesResponse>" + kEnvelopeTail;
  }

  std::string streamUri(const Profile& p) const {
    std::string uri = replaceAll(replaceAll(s_.streamUri, "{host}", main.host), "{token}", p.token);
    return std::string(kEnvelopeHead) + "<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>" +
           esc(uri) +
           "</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>"
           "<tt:InvalidAfterReboot>false</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout>"
           "</trt:MediaUri></trt:GetStreamUriResponse>" +
           kEnvelopeTail;
  }

  Settings s_;
};

// Reads one HTTP request (headers, then Content-Length bytes) and answers it; the connection
// closes after.
void serve(int fd, Device& device, const char* listener) {
  // Requests are handled one at a time on the only thread, so a silent client would hold up all
  // others. After 5 seconds without data read fails and the connection closes without an answer.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string in;
  char buf[8192];
  size_t headEnd = std::string::npos;
  // The end of the headers is looked for before the size is tested, so a complete head is accepted
  // even if the last read went past 64 KiB. The loop ends without one only when the limit is
  // reached.
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos && in.size() < (64u << 10)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
  if (headEnd == std::string::npos) return;
  std::string head = in.substr(0, headEnd);
  // Header names are case-insensitive, so they are searched in a lower-case copy. Lowering keeps
  // every byte in place, so offsets found there also fit head, from which the values are taken
  // with their case intact.
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  size_t length = 0;
  std::string contentType;
  if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    // The 17 is the length of the searched text, line break included. Requiring that line break
    // keeps a header such as X-Content-Length from matching. strtoul skips the blank after the
    // colon.
    length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  }
  if (size_t at = lower.find("\r\ncontent-type:"); at != std::string::npos) {
    // Starts past the line break that opens this header. If it is the last header no further break
    // follows, and the value runs to the end of head.
    size_t end = head.find("\r\n", at + 2);
    contentType = head.substr(at + 15, end - at - 15);
  }
  // A declared body above 1 MiB is dropped without an answer, before any more of it is read.
  if (length > (1u << 20)) return;
  // The reads above may already have brought part or all of the body, so it starts with those
  // bytes and only the rest is read.
  std::string body = in.substr(headEnd + 4);
  while (body.size() < length) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    body.append(buf, static_cast<size_t>(n));
  }
  auto [status, reply] = device.answer(contentType, body, listener);
  std::string out = "HTTP/1.1 " + std::to_string(status) + (status < 300 ? " OK" : " Error") +
                    "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
                    std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply;
  // write may take only part of the data, so the loop goes on from the first byte not yet sent.
  for (size_t off = 0; off < out.size();) {
    ssize_t n = ::write(fd, out.data() + off, out.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Returns a UDP socket bound to port 3702 on all addresses and joined to the group on one
// interface, or ends the process with exit code 1. iface must be an IPv4 address; an interface
// name such as eth0 fails in inet_pton.
int joinDiscovery(const std::string& iface) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets the bind succeed beside another discovery program on this host that sets the same option.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(3702);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreq m{};
  inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      inet_pton(AF_INET, iface.c_str(), &m.imr_interface) != 1 ||
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    std::cerr << "fake-onvif: cannot join the discovery group on " << iface << ": "
              << std::strerror(errno) << "\n";
    std::exit(1);
  }
  return fd;
}

// Absent keys keep the value already in s. A value of the wrong type makes the JSON library throw,
// which ends here as a message and false; s may then be half filled, and main exits.
bool load(const std::string& path, Settings& s) {
  std::ifstream f(path);
  if (!f) {
    std::cerr << "fake-onvif: cannot read " << path << "\n";
    return false;
  }
  try {
    json j = json::parse(f);
    s.user = j.value("user", s.user);
    s.password = j.value("password", s.password);
    s.name = j.value("name", s.name);
    s.scopes = j.value("scopes", s.scopes);
    s.xaddrs = j.value("xaddrs", s.xaddrs);
    s.faults = j.value("fault", s.faults);
    s.mediaListen = j.value("mediaListen", s.mediaListen);
    s.mediaXAddr = j.value("mediaXAddr", s.mediaXAddr);
    s.streamUri = j.value("streamUri", s.streamUri);
    if (j.contains("status")) {
      s.status = j["status"];
      // Checked now so that a wrong value stops the start with the action's name, not a later
      // request in answer.
      for (const auto& [action, code] : s.status.items()) {
        if (!code.is_number_integer()) throw std::runtime_error("status of " + action);
      }
    }
    for (const json& p : j.value("profiles", json::array())) {
      Profile q;
      q.token = p.value("token", "");
      q.width = p.value("width", q.width);
      q.height = p.value("height", q.height);
      q.fps = p.value("fps", q.fps);
      q.interval = p.value("interval", q.interval);
      q.encoding = p.value("encoding", q.encoding);
      q.source = p.value("source", q.source);
      q.bounds = p.value("bounds", q.bounds);
      // Appended, not replaced, so the profiles of several --config files add up in the order
      // given.
      s.profiles.push_back(q);
    }
  } catch (const std::exception& e) {
    std::cerr << "fake-onvif: " << path << ": " << e.what() << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  // Kept apart from s and applied after the loop, so --user and --password override the file even
  // when they come before --config. An empty value given on the command line counts too, because
  // optional tells it from an absent one.
  std::optional<std::string> user, password;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the value, so the loop does not take it for an option. A missing value ends
    // the process with exit code 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "fake-onvif: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help") {
      std::cout << kHelp;
      return 0;
    } else if (a == "--listen") {
      s.listen = next();
    } else if (a == "--config") {
      if (!load(next(), s)) return 2;
    } else if (a == "--discovery") {
      s.discovery = next();
    } else if (a == "--user") {
      user = next();
    } else if (a == "--password") {
      password = next();
    } else {
      std::cerr << "fake-onvif: unknown option " << a << "\n" << kHelp;
      return 2;
    }
  }
  if (user) s.user = *user;
  if (password) s.password = *password;
  // Guarantees at least one profile, so GetProfiles never returns an empty list.
  if (s.profiles.empty()) {
    Profile p;
    p.token = "main";
    s.profiles.push_back(p);
  }
  auto mainEp = splitHostPort(s.listen);
  if (!mainEp) {
    std::cerr << "fake-onvif: --listen ADDR:PORT is required\n";
    return 2;
  }
  std::string mediaListen = s.mediaListen;
  Device device(s);
  std::vector<int> listeners;
  // The call replaces mainEp->port with the bound port, so the copies into device and the printed
  // line must come after it. The socket already listens by then, so a test may connect as soon as
  // it reads the line.
  listeners.push_back(listenTCP(*mainEp, mainEp->port));
  device.main = *mainEp;
  device.media = *mainEp;
  say("listening " + mainEp->host + ":" + std::to_string(mainEp->port));
  if (!mediaListen.empty()) {
    auto ep = splitHostPort(mediaListen);
    if (!ep) return 2;
    listeners.push_back(listenTCP(*ep, ep->port));
    device.media = *ep;
    say("media " + ep->host + ":" + std::to_string(ep->port));
  }
  int udp = -1;
  if (!s.discovery.empty()) {
    udp = joinDiscovery(s.discovery);
    say("discovery " + s.discovery);
  }

  for (;;) {
    // Listeners go first, in their own order, and the UDP socket last. The code below relies on
    // this: fds[i] belongs to listeners[i], and fds.back() is the UDP socket when there is one.
    std::vector<pollfd> fds;
    for (int l : listeners) fds.push_back({l, POLLIN, 0});
    if (udp >= 0) fds.push_back({udp, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      // A signal interrupted the wait; nothing was lost, so poll again.
      if (errno == EINTR) continue;
      return 1;
    }
    for (size_t i = 0; i < listeners.size(); ++i) {
      if (fds[i].revents == 0) continue;
      int c = ::accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c, device, i == 0 ? "main" : "media");
      ::close(c);
    }
    if (udp >= 0 && fds.back().revents != 0) {
      // Larger than any UDP payload over IPv4, so a datagram is never cut short.
      std::string dgram(65536, '\0');
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(udp, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      dgram.resize(static_cast<size_t>(n));
      std::string id;
      bool exact = Device::exactProbe(dgram, id);
      char addr[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
      say("probe " + (id.empty() ? std::string("-") : id) + " exact=" + (exact ? "1" : "0") +
          " from " + addr + ":" + std::to_string(ntohs(from.sin_port)));
      // The probe has been logged, but without a MessageID a reply would have nothing to refer to
      // in RelatesTo. An inexact probe that has an id is still answered, straight to the sender's
      // address and port.
      if (id.empty()) continue;
      std::string reply = device.probeMatch(id);
      ::sendto(udp, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}
