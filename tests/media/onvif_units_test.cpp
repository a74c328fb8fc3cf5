// The ONVIF and WS-Discovery readers: discovery answers, profile choice, XML escaping, the
// UsernameToken digest and envelope, and hostile XML.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/discovery.h"
#include "media/onvif.h"

namespace zederez::media {
namespace {

// A ProbeMatches answer with these Scopes and XAddrs texts.
std::string probeMatch(const std::string& scopes, const std::string& xaddrs) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><s:Body><d:ProbeMatches>"
         "<d:ProbeMatch><d:Scopes>" +
         scopes + "</d:Scopes><d:XAddrs>" + xaddrs +
         "</d:XAddrs></d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>";
}

TEST(ProbeMessage, IsTheWSDiscoveryProbeWithTheGivenId) {
  EXPECT_EQ(
      probeMessage("0f8fad5b-d9cb-469f-a165-70867728950e"),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><e:Envelope "
      "xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
      "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
      "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><e:Header><w:MessageID>"
      "uuid:0f8fad5b-d9cb-469f-a165-70867728950e</w:MessageID><w:To>"
      "urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To><w:Action>"
      "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action></e:Header><e:Body>"
      "<d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body></e:Envelope>");
}

TEST(ParseDiscovery, Table) {
  struct Case {
    const char* what;
    std::string reply;
    std::vector<Discovered> want;
  };
  const std::string dev = "http://10.0.0.7/onvif/device_service";
  const Case cases[] = {
      {"escaped name",
       probeMatch(
           "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/Front%20Door", dev),
       {{"Front Door", dev, ""}}},
      {"http and https entries share the name",
       probeMatch("onvif://www.onvif.org/name/Gate",
                  dev + "  https://10.0.0.7:8443/onvif/device_service"),
       {{"Gate", dev, ""}, {"Gate", "https://10.0.0.7:8443/onvif/device_service", ""}}},
      {"no name scope",
       probeMatch("onvif://www.onvif.org/type/video_encoder", dev),
       {{"ONVIF camera", dev, ""}}},
      {"last name scope wins, text after the first /name/",
       probeMatch("onvif://www.onvif.org/name/One onvif://www.onvif.org/name/Two/name/x", dev),
       {{"Two/name/x", dev, ""}}},
      {"malformed escape keeps the earlier name",
       probeMatch("onvif://www.onvif.org/name/Hall onvif://www.onvif.org/name/Bad%zz", dev),
       {{"Hall", dev, ""}}},
      {"non-http entries dropped",
       probeMatch("", "ftp://10.0.0.7/x rtsp://10.0.0.7/live " + dev + " not-a-url"),
       {{"ONVIF camera", dev, ""}}},
      {"last Scopes and XAddrs elements count",
       "<e:Envelope xmlns:e=\"urn:e\" xmlns:d=\"urn:d\"><e:Body><d:ProbeMatch>"
       "<d:Scopes>onvif://www.onvif.org/name/First</d:Scopes><d:XAddrs>http://10.0.0.1/a"
       "</d:XAddrs></d:ProbeMatch><d:ProbeMatch><d:Scopes>onvif://www.onvif.org/name/Second"
       "</d:Scopes><d:XAddrs>http://10.0.0.2/b</d:XAddrs></d:ProbeMatch></e:Body></e:Envelope>",
       {{"Second", "http://10.0.0.2/b", ""}}},
      {"unprefixed names",
       "<Envelope><Scopes>onvif://x/name/Plain</Scopes><XAddrs>" + dev + "</XAddrs></Envelope>",
       {{"Plain", dev, ""}}},
      {"truncated XML", probeMatch("onvif://www.onvif.org/name/Cut", dev).substr(0, 200), {}},
      {"not XML", "garbage \x01\x02", {}},
      {"empty", "", {}},
      {"DOCTYPE refused",
       "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY n \"Evil\">]><e><Scopes>"
       "onvif://x/name/&n;</Scopes><XAddrs>" +
           dev + "</XAddrs></e>",
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseDiscovery(c.reply), c.want) << c.what;
  }
}

TEST(XmlText, EscapesSpecialCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"a&b<c>d", "a&amp;b&lt;c&gt;d"},
      {"\"q\" 'a'", "&#34;q&#34; &#39;a&#39;"},
      {"t\tn\nr\r", "t&#x9;n&#xA;r&#xD;"},
      {"zażółć · 日本", "zażółć · 日本"},
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
      {"bad\xff utf8\xc3", "bad\xEF\xBF\xBD utf8\xEF\xBF\xBD"},
      {"</wsse:Username><evil/>", "&lt;/wsse:Username&gt;&lt;evil/&gt;"},
  };
  for (const Case& c : cases) EXPECT_EQ(xmlText(c.in), c.want) << c.in;
}

TEST(PasswordDigest, MatchesTheKnownVector) {
  // Nonce "LKqI6G/AikKCQrN0zqZFlg==" (Base64), created 2010-09-16T07:50:45Z, "userpassword".
  const std::string nonce("\x2c\xaa\x88\xe8\x6f\xc0\x8a\x42\x82\x42\xb3\x74\xce\xa6\x45\x96", 16);
  EXPECT_EQ(passwordDigest(nonce, "2010-09-16T07:50:45Z", "userpassword"),
            "tuOSpGlFlIXsozq4HFNeeGeFLEI=");
}

TEST(SoapEnvelope, CarriesTheUsernameToken) {
  const std::string nonce("\x2c\xaa\x88\xe8\x6f\xc0\x8a\x42\x82\x42\xb3\x74\xce\xa6\x45\x96", 16);
  EXPECT_EQ(
      soapEnvelope("ad<m>in", "userpassword", "<trt:GetProfiles/>", nonce, "2010-09-16T07:50:45Z"),
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
      "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
      "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Header><wsse:Security "
      "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
      "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-wssecurity-utility-1.0.xsd\"><wsse:UsernameToken><wsse:Username>"
      "ad&lt;m&gt;in</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">tuOSpGlFlIXsozq4HFNeeGeFLEI="
      "</wsse:Password><wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">LKqI6G/AikKCQrN0zqZFlg=="
      "</wsse:Nonce><wsu:Created>2010-09-16T07:50:45Z</wsu:Created></wsse:UsernameToken>"
      "</wsse:Security></s:Header><s:Body><trt:GetProfiles/></s:Body></s:Envelope>");
}

TEST(SoapEnvelope, WithoutUserTheHeaderIsEmpty) {
  std::string env = soapEnvelope("", "ignored", "<tds:GetCapabilities/>", "nonce", "now");
  EXPECT_NE(env.find("<s:Header></s:Header><s:Body><tds:GetCapabilities/></s:Body>"),
            std::string::npos);
  EXPECT_EQ(env.find("ignored"), std::string::npos);
}

// --- GetProfiles answers ---

struct P {
  std::string token;
  int w, h, fps, interval = 1;
  std::string encoding = "H264";
  std::string source = "vs0";
  int bw = 2560, bh = 1440;
};

std::string profilesAnswer(const std::vector<P>& ps) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope "
      "xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
      "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><env:Body><trt:GetProfilesResponse>";
  for (const P& p : ps) {
    out += "<trt:Profiles fixed=\"true\" token=\"" + p.token + "\"><tt:Name>" + p.token +
           "</tt:Name><tt:VideoSourceConfiguration token=\"vsc\"><tt:SourceToken>" + p.source +
           "</tt:SourceToken><tt:Bounds x=\"0\" y=\"0\" width=\"" + std::to_string(p.bw) +
           "\" height=\"" + std::to_string(p.bh) +
           "\"/></tt:VideoSourceConfiguration><tt:VideoEncoderConfiguration token=\"e\">"
           "<tt:Encoding>" +
           p.encoding + "</tt:Encoding><tt:Resolution><tt:Width>" + std::to_string(p.w) +
           "</tt:Width><tt:Height>" + std::to_string(p.h) +
           "</tt:Height></tt:Resolution><tt:RateControl><tt:FrameRateLimit>" +
           std::to_string(p.fps) + "</tt:FrameRateLimit><tt:EncodingInterval>" +
           std::to_string(p.interval) +
           "</tt:EncodingInterval></tt:RateControl></tt:VideoEncoderConfiguration>"
           "</trt:Profiles>";
  }
  return out + "</trt:GetProfilesResponse></env:Body></env:Envelope>";
}

TEST(EfficientProfile, PicksTheCheapestAdequateProfileOfTheSameSensorAndCodec) {
  const P main{"main", 2560, 1440, 25};
  const P sub{"sub", 640, 360, 15};
  struct Case {
    const char* what;
    std::vector<P> profiles;
    std::string want;
  } cases[] = {
      {"HD third profile beats main", {main, sub, {"third", 1280, 720, 10}}, "third"},
      {"third at 4 fps is not adequate", {main, sub, {"third", 1280, 720, 4}}, "main"},
      {"5 fps is enough", {main, {"third", 1280, 720, 5}}, "third"},
      {"interval divides the rate", {main, {"third", 1280, 720, 20, 5}}, "main"},
      {"interval 0 counts as 1", {main, {"third", 1280, 720, 10, 0}}, "third"},
      {"cheapest of several", {main, {"a", 1920, 1080, 25}, {"b", 1280, 720, 12}}, "b"},
      {"equal cost keeps the earlier", {main, {"a", 1280, 720, 10}, {"b", 1280, 720, 10}}, "a"},
      {"portrait HD counts",
       {{"main", 1440, 2560, 25, 1, "H264", "vs0", 1440, 2560},
        {"tall", 720, 1280, 10, 1, "H264", "vs0", 1440, 2560}},
       "tall"},
      {"below 720 lines", {main, {"third", 1280, 710, 10}}, "main"},
      {"below 1280 columns", {main, {"third", 1260, 720, 10}}, "main"},
      {"other codec", {main, {"third", 1280, 720, 10, 1, "JPEG"}}, "main"},
      {"other source token", {main, {"third", 1280, 720, 10, 1, "H264", "vs1"}}, "main"},
      {"other source bounds",
       {main, {"third", 1280, 720, 10, 1, "H264", "vs0", 1920, 1080}},
       "main"},
      {"aspect off by more than 2 %", {main, {"third", 1280, 960, 10}}, "main"},
      {"aspect within 2 %", {main, {"third", 1296, 720, 10}}, "third"},
      {"candidate without token", {main, {"", 1280, 720, 10}}, "main"},
      {"first without source token",
       {{"main", 2560, 1440, 25, 1, "H264", ""}, {"third", 1280, 720, 10, 1, "H264", ""}},
       "main"},
      {"first with zero frame rate", {{"main", 2560, 1440, 0}, {"third", 1280, 720, 10}}, "main"},
      {"first with no resolution", {{"main", 0, 0, 25}, {"third", 1280, 720, 10}}, "main"},
      {"single profile", {main}, "main"},
      {"no profiles", {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(efficientProfile(profilesAnswer(c.profiles)), c.want) << c.what;
  }
}

TEST(EfficientProfile, UndecodableProfileFallsBackToTheFirst) {
  std::string answer = profilesAnswer({{"main", 2560, 1440, 25}, {"third", 1280, 720, 10}});
  size_t at = answer.find("<tt:FrameRateLimit>10<");
  answer.replace(at, 22, "<tt:FrameRateLimit>ten<");
  EXPECT_EQ(efficientProfile(answer), "main");
}

TEST(FirstProfile, TakesTheFirstProfilesToken) {
  EXPECT_EQ(firstProfile(profilesAnswer({{"sub", 640, 360, 15}, {"main", 2560, 1440, 25}})), "sub");
  EXPECT_EQ(firstProfile(profilesAnswer({})), "");
  EXPECT_EQ(firstProfile("<a><Profiles/></a>"), "");
  EXPECT_EQ(firstProfile("<a><x:Profiles xmlns:x=\"u\" x:token=\"t1\"/></a>"), "t1");
}

TEST(MediaAddress, TakesTheXAddrInsideMedia) {
  const std::string caps =
      "<env:Envelope xmlns:env=\"urn:e\" xmlns:tt=\"urn:tt\"><env:Body><tds:Capabilities "
      "xmlns:tds=\"urn:tds\"><tt:Device><tt:XAddr>http://10.0.0.7/onvif/device_service"
      "</tt:XAddr></tt:Device><tt:Media><tt:StreamingCapabilities/><tt:XAddr>\n "
      "http://10.0.0.7:8080/onvif/media_service </tt:XAddr></tt:Media><tt:Imaging><tt:XAddr>"
      "http://10.0.0.7/imaging</tt:XAddr></tt:Imaging></tds:Capabilities></env:Body>"
      "</env:Envelope>";
  EXPECT_EQ(mediaAddress(caps), "http://10.0.0.7:8080/onvif/media_service");
  EXPECT_EQ(mediaAddress("<a><Device><XAddr>http://x/</XAddr></Device></a>"), "");
  EXPECT_EQ(mediaAddress("<a><Media><Deep><XAddr>http://y/</XAddr></Deep></Media></a>"),
            "http://y/");
}

TEST(StreamURI, TakesTheFirstUriWithEntitiesDecoded) {
  EXPECT_EQ(streamURI("<e><trt:MediaUri xmlns:trt=\"u\" xmlns:tt=\"v\"><tt:Uri>"
                      "rtsp://10.0.0.7:554/Streaming?channel=1&amp;profile=2</tt:Uri>"
                      "</trt:MediaUri><Uri>rtsp://other/</Uri></e>"),
            "rtsp://10.0.0.7:554/Streaming?channel=1&profile=2");
  EXPECT_EQ(streamURI("<e><Uri>rtsp://x/</e>"), "");
}

// The "first" look-ups read an answer up to its first XML error: what came complete before it
// counts, what the error cut off does not. `efficientProfile` then takes the first profile.
TEST(OnvifXml, FirstLookUpsReadUpToTheFirstError) {
  const std::string profiles = profilesAnswer({{"main", 2560, 1440, 25}, {"third", 1280, 720, 10}});
  const size_t second = profiles.find("<trt:Profiles", profiles.find("<trt:Profiles") + 1);
  const std::string cut = profiles.substr(0, second + 60);
  struct Case {
    const char* what;
    std::string answer;
    std::string profile, uri, media;  // firstProfile, streamURI, mediaAddress
  } cases[] = {
      {"bad text later in the body",
       "<e><Profiles token=\"p1\"/><Uri>rtsp://h/a</Uri><Media><XAddr>http://h/m</XAddr>"
       "</Media><Note>1 < 2</Note></e>",
       "p1", "rtsp://h/a", "http://h/m"},
      {"mismatched tag after the matches",
       "<e><Profiles token=\"p1\"><x/></Profiles><Uri>rtsp://h/a</Uri><Media><XAddr>http://h/m"
       "</XAddr></Media><b></c></e>",
       "p1", "rtsp://h/a", "http://h/m"},
      {"cut inside the elements", "<e><Media><XAddr>http://h/m</e>", "", "", ""},
      {"cut in the text", "<e><Uri>rtsp://h/a", "", "", ""},
      {"cut in the start tag", "<e><Profiles token=\"p1\" x<", "", "", ""},
      {"start tag read, the rest cut", "<e><Profiles token=\"p1\"><Name>n", "p1", "", ""},
      {"cut before the first element", "<", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firstProfile(c.answer), c.profile) << c.what;
    EXPECT_EQ(streamURI(c.answer), c.uri) << c.what;
    EXPECT_EQ(mediaAddress(c.answer), c.media) << c.what;
  }
  EXPECT_EQ(firstProfile(cut), "main");
  EXPECT_EQ(efficientProfile(cut), "main") << "an XML error falls back to the first profile";
  EXPECT_EQ(efficientProfile(profiles + "<"), "main");
  EXPECT_EQ(efficientProfile(profiles), "third");
  EXPECT_TRUE(parseDiscovery("<e><Scopes>onvif://x/name/A</Scopes><XAddrs>http://h/</XAddrs></e><<")
                  .empty())
      << "discovery replies are read whole";
}

// Hostile answers: each reader returns "nothing found", promptly and without exhausting memory.
TEST(OnvifXml, RefusesBombsAndDeepNesting) {
  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
  for (int i = 2; i <= 9; ++i) {
    std::string prev = "&lol" + std::to_string(i - 1) + ";";
    std::string rep;
    for (int k = 0; k < 10; ++k) rep += prev;
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"" + rep + "\">";
  }
  laughs +=
      "]><e:Envelope xmlns:e=\"urn:e\"><e:Body><Profiles token=\"&lol9;\"/><Uri>rtsp://h/&lol9;"
      "</Uri><Media><XAddr>http://h/&lol9;</XAddr></Media><Scopes>onvif://x/name/&lol9;</Scopes>"
      "<XAddrs>http://h/</XAddrs></e:Body></e:Envelope>";

  std::string deep;
  const int levels = 200000;  // about 1.6 MB: under the answer limit
  for (int i = 0; i < levels; ++i) deep += "<a>";
  deep += "<Profiles token=\"t\"/><Uri>rtsp://h/</Uri><XAddrs>http://h/</XAddrs>";
  for (int i = 0; i < levels; ++i) deep += "</a>";

  // Just past the depth the reader accepts, with everything the readers look for.
  std::string nested = "<Media>";
  for (int i = 0; i < 70; ++i) nested += "<a>";
  nested += "<Profiles token=\"t\"/><Uri>rtsp://h/</Uri><XAddr>http://h/</XAddr>";
  for (int i = 0; i < 70; ++i) nested += "</a>";
  nested += "</Media>";

  for (const std::string* doc : {&laughs, &deep, &nested}) {
    EXPECT_EQ(firstProfile(*doc), "");
    EXPECT_EQ(efficientProfile(*doc), "");
    EXPECT_EQ(streamURI(*doc), "");
    EXPECT_EQ(mediaAddress(*doc), "");
    EXPECT_TRUE(parseDiscovery(*doc).empty());
  }
  // A modest depth is read normally.
  std::string shallow = "<Media>";
  for (int i = 0; i < 20; ++i) shallow += "<a>";
  shallow += "<XAddr>http://h/</XAddr>";
  for (int i = 0; i < 20; ++i) shallow += "</a>";
  shallow += "</Media>";
  EXPECT_EQ(mediaAddress(shallow), "http://h/");
}

}  // namespace
}  // namespace zederez::media
