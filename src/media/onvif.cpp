/*
 * Finds a camera's RTSP address with three SOAP requests in a row: the device service names the
 * media service, the media service lists its profiles, and the chosen profile's token is exchanged
 * for a stream address. Each answer feeds the next step, and the host of a returned address is
 * compared with that of the service address before it is used. Look-ups of a first element accept
 * an answer that breaks off later, whereas comparing profiles needs a complete document. Nonce and
 * time are made anew for each request, so no session is kept between them.
 */
#include "media/onvif.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include "core/encoding.h"
#include "core/http.h"
#include "core/random.h"
#include "core/text.h"
#include "diagnostics/diagnostics.h"
#include "media/input_source.h"
#include "media/onvif_xml.h"
#include "media/relay_control.h"

namespace zederez::media {

using core::Error;

const Error kONVIFServiceAddress = Error::New("invalid ONVIF service address");
const Error kONVIFUnreachable = Error::New("ONVIF service unreachable");
const Error kONVIFRedirect = Error::New("camera redirects are not followed");
const Error kONVIFServiceFailed =
    Error::New("ONVIF authentication or service failed; try manual RTSP");
const Error kONVIFRejected =
    Error::New("ONVIF request rejected; check credentials and camera time, or enter RTSP manually");
const Error kONVIFMediaHost =
    Error::New("camera did not return a media service on the same host; enter RTSP manually");
const Error kONVIFNoProfile = Error::New("no ONVIF media profile found");
const Error kONVIFStreamHost =
    Error::New("camera returned an RTSP host different from its ONVIF host; enter RTSP manually");

namespace {

namespace x = onvif_xml;

constexpr auto kSOAPTimeout = std::chrono::seconds(8);

// An http(s) URL with a host and no user information.
std::optional<Url> serviceURL(std::string_view text) {
  auto u = parseUrl(text);
  // An empty string, which mediaAddress gives when it finds nothing, fails the scheme test, so
  // callers need no check of their own.
  if (!u.ok() || (u->scheme != "http" && u->scheme != "https") || u->host.empty() ||
      !u->opaque.empty() || u->hasUser) {
    return std::nullopt;
  }
  return std::move(u).value();
}

// Integers as the profile decoder reads them: surrounding white space ignored, empty is 0.
std::optional<long long> decodeInt(std::string s) {
  s = core::trim(s);
  if (s.empty()) return 0;
  const char* b = s.data();
  // from_chars accepts a minus sign but no plus, so one plus is skipped by hand. "+5" gives 5,
  // while "+-5" and a lone "+" keep their plus and are refused.
  if (*b == '+' && s.size() > 1 && s[1] != '-') ++b;
  long long v = 0;
  auto [end, ec] = std::from_chars(b, s.data() + s.size(), v);
  // ec covers values too large for long long; the end test refuses trailing text such as "25fps".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The parts of a Profiles element that efficientProfile compares. Numbers missing from the answer
// stay 0, which the checks there treat as unusable.
struct onvifProfile {
  std::string Token;
  struct {
    std::string Token;
    long long X = 0, Y = 0, Width = 0, Height = 0;
  } Source;
  struct {
    std::string Encoding;
    long long Width = 0, Height = 0;
    long long FPS = 0, Interval = 0;
  } Encoder;

  // A frame limit of 30 with an interval of 2 gives 15 frames a second. An interval of 0, as when
  // the element is missing, counts as 1 and so cannot divide by zero.
  double rate() const {
    return static_cast<double>(Encoder.FPS) /
           static_cast<double>(Encoder.Interval <= 0 ? 1 : Encoder.Interval);
  }
  // Pixels per second, the measure of load: 1920x1080 at 25 gives 51,840,000. The product is
  // formed in double, so huge sizes in an answer cannot overflow an integer.
  double cost() const {
    return static_cast<double>(Encoder.Width) * static_cast<double>(Encoder.Height) * rate();
  }
  // The Bounds rectangle counts as well as the token, so profiles that show different crops of one
  // sensor are not taken for the same picture.
  bool sameSource(const onvifProfile& o) const {
    return Source.Token == o.Source.Token && Source.X == o.Source.X && Source.Y == o.Source.Y &&
           Source.Width == o.Source.Width && Source.Height == o.Source.Height;
  }
};

// Integer text of a child element (0 when the element is missing).
bool childInt(const pugi::xml_node& n, std::string_view name, long long& out) {
  pugi::xml_node c = x::child(n, name);
  // A missing element is no failure and leaves out as the caller set it. false is kept for text
  // that is present but not an integer.
  if (!c) return true;
  auto v = decodeInt(x::text(c));
  if (!v) return false;
  out = *v;
  return true;
}

// A missing attribute reads as "" and becomes 0 in decodeInt, so it ends up like a missing element
// in childInt.
bool attrInt(const pugi::xml_node& n, std::string_view name, long long& out) {
  auto v = decodeInt(x::attribute(n, name));
  if (!v) return false;
  out = *v;
  return true;
}

// Gives nullopt when a number that is present cannot be read; missing sections just leave their
// fields empty or 0. efficientProfile takes nullopt as a reason to stop comparing altogether.
std::optional<onvifProfile> decodeProfile(const pugi::xml_node& p) {
  onvifProfile out;
  out.Token = x::attribute(p, "token");
  if (pugi::xml_node src = x::child(p, "VideoSourceConfiguration")) {
    if (pugi::xml_node t = x::child(src, "SourceToken")) out.Source.Token = x::text(t);
    if (pugi::xml_node b = x::child(src, "Bounds")) {
      if (!attrInt(b, "x", out.Source.X) || !attrInt(b, "y", out.Source.Y) ||
          !attrInt(b, "width", out.Source.Width) || !attrInt(b, "height", out.Source.Height)) {
        return std::nullopt;
      }
    }
  }
  if (pugi::xml_node enc = x::child(p, "VideoEncoderConfiguration")) {
    if (pugi::xml_node e = x::child(enc, "Encoding")) out.Encoder.Encoding = x::text(e);
    if (pugi::xml_node r = x::child(enc, "Resolution")) {
      if (!childInt(r, "Width", out.Encoder.Width) || !childInt(r, "Height", out.Encoder.Height)) {
        return std::nullopt;
      }
    }
    if (pugi::xml_node r = x::child(enc, "RateControl")) {
      if (!childInt(r, "FrameRateLimit", out.Encoder.FPS) ||
          !childInt(r, "EncodingInterval", out.Encoder.Interval)) {
        return std::nullopt;
      }
    }
  }
  return out;
}

// Text of the first element named `local` anywhere in the answer. Like every "first" look-up,
// it needs the answer read only as far as that element: an XML error later does not matter.
std::string firstText(std::string_view answer, std::string_view local) {
  x::Prefix p = x::parsePrefix(answer);
  if (!p.doc) return "";
  pugi::xml_node n = x::first(*p.doc, local);
  // An element cut off by an XML error may hold half an address, so its text counts only when its
  // end tag is known to have been read.
  return n && x::closed(p, n) ? x::text(n) : "";
}

}  // namespace

// Goes through the bytes once, handling ASCII one byte at a time and longer sequences as a unit.
// It keeps a user name, or a token taken from a camera's answer, from adding markup to a request.
std::string xmlText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  constexpr const char* kReplacement = "\xEF\xBF\xBD";
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&#34;";
          break;
        case '\'':
          out += "&#39;";
          break;
        case '\t':
          out += "&#x9;";
          break;
        case '\n':
          out += "&#xA;";
          break;
        // XML readers turn a literal carriage return into a line feed; the character reference
        // preserves it.
        case '\r':
          out += "&#xD;";
          break;
        default:
          if (c < 0x20) {
            out += kReplacement;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A multi-byte sequence: copied when it is valid UTF-8 of a character XML allows.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // The lead byte gives a tentative length, with 0 for a stray continuation byte. The size test
    // comes first, so a sequence cut short by the end of the text is refused before its bytes are
    // examined.
    bool valid = len != 0 && i + len <= s.size() && core::validUTF8(s.substr(i, len));
    if (valid) {
      // The code point is worked out to spot U+FFFE and U+FFFF, which are valid UTF-8 but not XML
      // characters. The bytes EF BF BE give 0xF, then 0x3FF, then 0xFFFE.
      uint32_t cp = len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
      for (size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
      valid = cp != 0xFFFE && cp != 0xFFFF;
    }
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      // Moving on by one byte keeps a good character that follows a broken one: C3 41 becomes
      // U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

std::string passwordDigest(std::string_view nonce, std::string_view created,
                           std::string_view password) {
  std::string input;
  input.reserve(nonce.size() + created.size() + password.size());
  // The nonce is hashed as raw bytes although the envelope carries it in Base64; hashing the
  // Base64 text would give a digest the camera cannot match.
  input.append(nonce).append(created).append(password);
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), md);
  // The buffer holds the password in clear, and an ordinary overwrite just before its destruction
  // could be optimised away.
  OPENSSL_cleanse(input.data(), input.size());
  return core::base64Encode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string soapEnvelope(const std::string& user, const std::string& password,
                         const std::string& body, std::string_view nonce,
                         std::string_view created) {
  std::string header;
  // Without a user name the header stays empty, and nonce and created go unused.
  if (!user.empty()) {
    header =
        "<wsse:Security "
        "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
        "oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
        "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/"
        "oasis-200401-wss-wssecurity-utility-1.0.xsd\"><wsse:UsernameToken><wsse:Username>" +
        xmlText(user) +
        "</wsse:Username><wsse:Password "
        "Type=\"http://docs.oasis-open.org/wss/2004/01/"
        "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
        passwordDigest(nonce, created, password) +
        "</wsse:Password><wsse:Nonce "
        "EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
        "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">" +
        core::base64Encode(nonce) + "</wsse:Nonce><wsu:Created>" + std::string(created) +
        "</wsu:Created></wsse:UsernameToken></wsse:Security>";
  }
  // body is inserted as it stands, so a caller must escape the values inside it, as
  // resolveONVIFProfile does with the profile token.
  return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
         "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
         "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Header>" +
         header + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

core::Result<std::string> soap(const core::Context& ctx, const std::string& endpoint,
                               const std::string& user, const std::string& password,
                               const std::string& action, const std::string& body) {
  // The same nonce and time must reach both the digest and the header, or the camera cannot
  // recompute the digest. The time is this computer's, which is why a camera with a wrong clock
  // may reject the request.
  std::string nonce = core::randomBytes(24);
  std::string created = core::formatRFC3339(ctx.clock().now());

  core::HttpRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {
      {"Content-Type", "application/soap+xml; charset=utf-8; action=\"" + action + "\""}};
  req.body = soapEnvelope(user, password, body, nonce, created);
  req.timeout = kSOAPTimeout;
  req.connectTimeout = kSOAPTimeout;
  req.bodyLimit = kSOAPAnswerLimit;
  req.redirect = core::refuseRedirects(kONVIFRedirect);
  // The service address comes from a configure command or a discovery answer: it must not make
  // the Zederez post to this computer's own services (the same guard as HTTP cameras).
  req.destination = [](const sockaddr* addr, socklen_t len) { return guardSockaddr(addr, len); };

  auto resp = core::httpDo(ctx, req);
  if (!resp.ok()) {
    const Error& err = resp.error();
    // The order matters. Once the context has ended, a transport error is just its consequence, so
    // the context's own error is returned first. The causes a caller can tell apart follow, and
    // whatever remains becomes kONVIFUnreachable.
    if (ctx.done()) return ctx.err();
    if (core::is(err, kONVIFRedirect)) return kONVIFRedirect;
    if (core::is(err, diagnostics::kCameraDestinationBlocked))
      return diagnostics::kCameraDestinationBlocked;
    if (core::is(err, core::kHttpBodyTooLarge)) return core::wrap(err, "ONVIF answer: %w");
    return kONVIFUnreachable;
  }
  // A SOAP fault sent with status 400 or 500 ends here; the search below deals with faults that
  // arrive with a status under 300.
  if (resp->status >= 300) {
    return Error::withDetail("ONVIF authentication or service failed (" +
                                 std::to_string(resp->status) + "); try manual RTSP",
                             ONVIFStatus{resp->status}, kONVIFServiceFailed);
  }
  // A text search does without parsing and matches whatever prefix the camera chose, as in
  // </s:Fault>.
  if (resp->body.find(":Fault>") != std::string::npos) return kONVIFRejected;
  return std::move(resp->body);
}

std::string mediaAddress(std::string_view answer) {
  x::Prefix doc = x::parsePrefix(answer);
  if (!doc.doc) return "";
  std::string found;
  x::forEachElement(*doc.doc, [&](pugi::xml_node n) {
    if (!x::named(n, "XAddr")) return true;
    // The climb goes to the root, so Media need not be the direct parent. An XAddr that belongs to
    // another service has no Media above it and is passed over.
    for (pugi::xml_node p = n.parent(); p; p = p.parent()) {
      if (x::named(p, "Media")) {
        // The search ends at the first match even if that element was cut off. found then stays
        // empty and resolveONVIFProfile reports kONVIFMediaHost, where half an address might have
        // named another place.
        if (x::closed(doc, n)) found = x::text(n);
        return false;
      }
    }
    return true;
  });
  return found;
}

std::string firstProfile(std::string_view answer) {
  x::Prefix doc = x::parsePrefix(answer);
  if (!doc.doc) return "";
  pugi::xml_node p = x::first(*doc.doc, "Profiles");
  // The token is an attribute, so a start tag read in full is enough, even if the profile's
  // contents break off.
  return p && x::started(doc, p) ? x::attribute(p, "token") : "";
}

std::string efficientProfile(std::string_view answer) {
  auto doc = x::parse(answer);
  // Comparing needs the full list. A malformed answer falls back to the first profile, which can
  // be read from the part before the error.
  if (!doc) return firstProfile(answer);
  std::vector<onvifProfile> profiles;
  bool failed = false;
  x::forEachElement(*doc, [&](pugi::xml_node n) {
    if (!x::named(n, "Profiles")) return true;
    auto p = decodeProfile(n);
    if (!p) {
      failed = true;
      return false;
    }
    profiles.push_back(std::move(*p));
    return true;
  });
  // One undecodable profile ends the comparison for the whole list, not just for itself.
  if (failed) return firstProfile(answer);
  if (profiles.empty()) return "";

  const onvifProfile& main = profiles.front();
  // Without the main profile's source, size and rate there is nothing to measure the others
  // against, so it is used as it is. The check also keeps the height out of the division below
  // when it is 0. An empty token becomes kONVIFNoProfile in the caller.
  if (main.Source.Token.empty() || main.Source.Width <= 0 || main.Source.Height <= 0 ||
      main.Encoder.Width <= 0 || main.Encoder.Height <= 0 || main.Encoder.FPS <= 0) {
    return main.Token;
  }
  const double mainAspect =
      static_cast<double>(main.Encoder.Width) / static_cast<double>(main.Encoder.Height);
  // Points into profiles, so the vector must not grow from here on. The main profile is the
  // starting choice without having to meet the limits in the loop.
  const onvifProfile* best = &main;
  double bestCost = main.cost();
  for (size_t i = 1; i < profiles.size(); ++i) {
    const onvifProfile& p = profiles[i];
    if (p.Token.empty() || !p.sameSource(main) || p.Encoder.Encoding != main.Encoder.Encoding) {
      continue;
    }
    if (p.Encoder.Width <= 0 || p.Encoder.Height <= 0 || p.rate() < 5) continue;
    // Sides are compared by length, not by name, so a portrait 720x1280 stream passes just as
    // 1280x720 does.
    long long longer = std::max(p.Encoder.Width, p.Encoder.Height);
    long long shorter = std::min(p.Encoder.Width, p.Encoder.Height);
    if (longer < 1280 || shorter < 720) continue;
    double aspect = static_cast<double>(p.Encoder.Width) / static_cast<double>(p.Encoder.Height);
    // Two per cent of slack allows for rounded sizes. Beside a 1920x1080 main profile (1.778),
    // 1366x768 (1.779) passes, while 1280x960 (1.333) is off by 0.25 and is skipped.
    if (std::abs(aspect / mainAspect - 1) > 0.02) continue;
    double c = p.cost();
    // On equal cost the earlier profile stays.
    if (c < bestCost) {
      best = &p;
      bestCost = c;
    }
  }
  return best->Token;
}

std::string streamURI(std::string_view answer) { return firstText(answer, "Uri"); }

core::Result<std::string> resolveONVIFProfile(const core::Context& ctx,
                                              const std::string& serviceAddress,
                                              const std::string& user, const std::string& password,
                                              const std::string& choice) {
  std::optional<Url> service = serviceURL(serviceAddress);
  if (!service) return kONVIFServiceAddress;

  std::string caps = ZTRY(soap(ctx, service->text(), user, password,
                               "http://www.onvif.org/ver10/device/wsdl/GetCapabilities",
                               "<tds:GetCapabilities><tds:Category>Media</tds:Category>"
                               "</tds:GetCapabilities>"));
  std::optional<Url> media = serviceURL(mediaAddress(caps));
  // The next requests carry a digest of the password, so they go no further than the host the
  // caller named.
  if (!media || media->host != service->host) return kONVIFMediaHost;
  // Requests go to our own rendering of the checked URL, so the HTTP client cannot read a
  // different host out of the camera's text than the one compared here.
  const std::string mediaURL = media->text();

  std::string profiles =
      ZTRY(soap(ctx, mediaURL, user, password, "http://www.onvif.org/ver10/media/wsdl/GetProfiles",
                "<trt:GetProfiles/>"));
  std::string token = choice == "efficient" ? efficientProfile(profiles) : firstProfile(profiles);
  if (token.empty()) return kONVIFNoProfile;

  std::string stream = ZTRY(
      soap(ctx, mediaURL, user, password, "http://www.onvif.org/ver10/media/wsdl/GetStreamUri",
           "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport>"
           "<tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>" +
               xmlText(token) + "</trt:ProfileToken></trt:GetStreamUri>"));
  // An answer without a Uri gives "", which validateRTSP turns into its invalid-address error.
  std::string rtsp = ZTRY(validateRTSP(streamURI(stream)));
  // Parsed again from the validated text, so the host compared is the one in the string handed
  // back.
  auto parsed = parseUrl(rtsp);
  if (!parsed.ok() || parsed->host != service->host) return kONVIFStreamHost;
  return rtsp;
}

}  // namespace zederez::media
