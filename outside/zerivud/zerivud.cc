// The host program in the client's place. It loads the modules by name from its own folder as
// the client does (Kiteport at start, Helmora and Quantia on their first command), binds the
// exports it uses, and runs one command per input line, answering one line each. The commands
// are listed in kHelp below ("Zerivud --help" prints them).
//
// Other processes (a test, the demo) pass the peer facts between two such hosts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "kiteport/kiteport.h"
#include "outside/zerivud/host_conference.h"
#include "outside/zerivud/host_helmora.h"
#include "outside/zerivud/host_quantia.h"
#include "outside/zerivud/host_text.h"
#include "outside/zerivud/host_velcona.h"
#include "platform/module.h"

namespace {

// Main prints this text for --help, for an argument it does not know and for the help command.
// Nothing parses it, so a command added to the dispatch in main has to be described here by hand.
constexpr const char* kHelp = R"(usage: Zerivud [--help] [--replaced-clock]
Reads one command per line on standard input and answers each with one line. Every answer
comes once the host's log holds every record made before it. Texts in answers have blanks,
"%", ",", "=" and "@" written as %XX.

LAN file sharing (Kiteport):
  start                         port=<p> author=<a>   the file server (port 0 when none)
  localip <ip>                  ok
  myjid <jid> <resource>        ok
  serve <sid> <path>            rc=<r>                offer a file (KTP_AddImageSendTask)
  succeeded <sid> <path>        rc=<r>                a file fetched before (KTP_AddSucceededTask)
  peer <jid> <ip:port> <author> rc=<r>                a peer learnt through messaging (KTP_AddPeer)
  source <jid> <sid>            ok                    the peer holds the file since now
  fetch <sid> <path>            rc=<r> bytes=<n> segments=<k> us=<t>
  close                         ok                    the file server ends (KTP_ServerClose)

Service location (Helmora; control servers and maintenance URL from Address.ini):
  locate <name> [<locator>]     rc=<r> record=location status=<s> servers=<type>@<host>:<port>,...
                                  dns=<domain>@<ip>,... locator=<l> attempts=<host>:<outcome>,...
                                or, when no control server answered, the maintenance record:
                                rc=<r> record=maintenance ... attempts=...
                                type: 1 messaging/tcp 2 messaging/http 3 messaging/https
                                  4 media address/udp 5 media relay/udp 6 media relay/tcp
                                outcome: answered, failed, http<status>, connecting, requesting
  maintenance                   rc=<r> record=maintenance result=<r> code=<c> status=<s>
                                  start=<unix s> end=<unix s> url=<u> reason=<text>
                                result: 0 no connection, 1 request failed, 2 not recognised, 3 valid

Usage analytics (Quantia; the sender's interval is upload_time_space in Config.ini):
  identity <slot> <text>        ok                    slot: sys_id session_id uid cid
                                                        client_version client_lang client_font
  sysinfo                       rc=<r>                cache the client's start record (pc.sysinfo)
  runlog <type> <content>       rc=<r>                cache an action record (pc.action)
  errorlog <type> <level> <module> <file> <method> <line> <scene> <info>
                                rc=<r>                cache an error record (pc.errorlog)
  upload <url>                  rc=<r>                start the sender (first time) with this URL
  upload-stop                   rc=<r>                stop the sender for the rest of the process

Media sessions (Velcona; the answers are described in outside/zerivud/host_velcona.h):
  media-hub <socket> <user_id> <ip>   media-traversal <ip> <port>   media-incoming accept|refuse|ignore
  media-start <peer_id>   media-wait <event> [<ms>]   media-send <n> <bytes> [<ms>]   media-received
  media-kind   media-terminate [<text>]   media-events   media-clock <ms> (with --replaced-clock)
  A stranger's records, for tests: media-forge terminate|candidate|activate|members <to> <sid>
  [<flag> [<value>]]   media-flood <to> <n>   media-forged <busy> <answers> [<ms>]

Conferences (Velcona; the answers are described in outside/zerivud/host_conference.h):
  conf-start media|data [<user>...]   conf-invite <user>...   conf-wait-active [<ms>]
  conf-wait-members <n> [<ms>]   conf-send <n> <bytes> [<ms>]   conf-wait-data <user> <n> [<ms>]
  conf-data   conf-wait-media <id> <n> [<ms>]   conf-media   conf-floor request|release
  conf-wait-floor <holder>|asked:<id>|refused:<n> [<ms>]   conf-action <value>   conf-leave   conf-end
  conf-wait-ended [<ms>]   conf-events

  flush                         ok
  help                          this text, then ok
  quit                          ends every query and the sender, closes the server, ends
The last word of runlog, errorlog and identity runs to the end of the line.)";

// Function pointers to Kiteport's exports, resolved at run time. The header is used just for the
// signatures: decltype does not evaluate its operand, so the host needs no link to the module. The
// pointers start null and may be called after Bind has returned true.
struct Kiteport {
  decltype(&KTP_ServerStart) ServerStart = nullptr;
  decltype(&KTP_ServerAuthorString) ServerAuthorString = nullptr;
  decltype(&KTP_ServerClose) ServerClose = nullptr;
  decltype(&KTP_SetLocalIP) SetLocalIP = nullptr;
  decltype(&KTP_SetMyJID) SetMyJID = nullptr;
  decltype(&KTP_AddImageSendTask) AddImageSendTask = nullptr;
  decltype(&KTP_AddSucceededTask) AddSucceededTask = nullptr;
  decltype(&KTP_AddPeer) AddPeer = nullptr;
  decltype(&KTP_AddFileSource) AddFileSource = nullptr;
  decltype(&KTP_DownloadFile) DownloadFile = nullptr;
  decltype(&KTP_SupportVersion) SupportVersion = nullptr;
  decltype(&uv_gettime) GetTime = nullptr;

  // Goes on after a missing export, so that standard error names every one that is absent in a
  // single run. One miss is enough for false, and main then ends before it reads a command.
  bool Bind(zplat::ModuleHandle m) {
    bool ok = true;
    // Generic because the fields differ in type: each call deduces the field's own pointer type
    // and casts the looked-up address to it. The compiler cannot check that the name belongs to
    // the field, so the two must be kept in step by hand.
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(zplat::GetProc(m, name));
      if (fn == nullptr) {
        std::fprintf(stderr, "Zerivud: Kiteport lacks %s\n", name);
        ok = false;
      }
    };
    bind(ServerStart, "KTP_ServerStart");
    bind(ServerAuthorString, "KTP_ServerAuthorString");
    bind(ServerClose, "KTP_ServerClose");
    bind(SetLocalIP, "KTP_SetLocalIP");
    bind(SetMyJID, "KTP_SetMyJID");
    bind(AddImageSendTask, "KTP_AddImageSendTask");
    bind(AddSucceededTask, "KTP_AddSucceededTask");
    bind(AddPeer, "KTP_AddPeer");
    bind(AddFileSource, "KTP_AddFileSource");
    bind(DownloadFile, "KTP_DownloadFile");
    bind(SupportVersion, "KTP_SupportVersion");
    bind(GetTime, "uv_gettime");
    return ok;
  }
};

// The client's receiver of a download: counts the segments and bytes handed to it.
class SegmentCounter : public IDownloadReceiver {
 public:
  TVInteface* AddRef() override {
    count_.fetch_add(1);
    return this;
  }
  int32_t Release() override {
    // fetch_sub gives the count before the subtraction. With two holders the first Release
    // computes 2 - 1 = 1 and keeps the object, the second 1 - 1 = 0 and deletes it. The result
    // sits in a local because no member may be read after the delete.
    const int32_t n = count_.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
  }
  int32_t RefCount() override { return count_.load(); }
  // Keeps totals and drops the data. The totals are plain fields, unlike the reference count; main
  // reads them after DownloadFile has returned.
  int32_t OnSegment(const uint8_t* /*data*/, int32_t length, int32_t received,
                    int32_t /*file_size*/) override {
    ++segments;
    bytes += length;
    last_received = received;
    return 0;
  }
  virtual ~SegmentCounter() = default;

  int32_t segments = 0;
  int64_t bytes = 0;
  int32_t last_received = 0;

 private:
  // Starts at 1 for whoever created the object; the fetch command gives that reference back once
  // its answer is written.
  std::atomic<int32_t> count_{1};
};

// The logging library's flush, when it has one: an answer means that every record the host
// made before it is in its log, so whoever asked may read the log at once.
using FlushFn = void (*)();
// Stays null when the logging library or its export is not found; Answer then skips the flush and
// still replies.
FlushFn g_flush_log = nullptr;

// Has to run after Kiteport is loaded, since it looks for a library already in the process and
// loads none itself.
void BindLogFlush() {
  if (zplat::ModuleHandle tracelet = zplat::GetLoadedModule("Tracelet.dll"))
    g_flush_log = reinterpret_cast<FlushFn>(zplat::GetProc(tracelet, "TRCL_Flush"));
}

// The flush comes before the output because the reader may open the log as soon as it sees the
// line. std::endl also flushes standard output, so a reader on a pipe gets the answer at once and
// not when a buffer fills.
void Answer(const std::string& line) {
  if (g_flush_log != nullptr) g_flush_log();
  std::cout << line << std::endl;
}

// The rest of the line after the words already read, without its leading blanks.
std::string Rest(std::istringstream& in) {
  // After "runlog 3   two words" has given up its command and type, getline reads "   two words"
  // and the result is "two words". Inner and trailing blanks stay; a rest made of blanks, or none
  // at all, gives an empty string.
  std::string rest;
  std::getline(in, rest);
  const size_t b = rest.find_first_not_of(" \t");
  return b == std::string::npos ? std::string() : rest.substr(b);
}

}  // namespace

// Exit codes: 0 after the commands have ended or help was asked for, 1 when Kiteport cannot be
// loaded or lacks an export, 2 for an unknown argument.
int main(int argc, char** argv) {
  const bool replaced_clock = argc > 1 && std::string(argv[1]) == "--replaced-clock";
  if (replaced_clock) zerivud::VelconaRoad::ReplaceClock();  // before anything reads the tick
  // One argument more than expected prints the help, and the last one decides the exit code.
  // "--replaced-clock --help" has argc 3 > 2 and returns 0; a lone "foo" has argc 2 > 1 and
  // returns 2.
  if (argc > (replaced_clock ? 2 : 1)) {
    const std::string arg = argv[argc - 1];
    std::printf("%s\n", kHelp);
    return arg == "--help" || arg == "-h" ? 0 : 2;
  }
  std::string error;
  zplat::ModuleHandle module = zplat::LoadModule("Kiteport.dll", &error);
  if (module == nullptr) {
    std::fprintf(stderr, "Zerivud: cannot load Kiteport: %s\n", error.c_str());
    return 1;
  }
  Kiteport k;
  // Stopping here lets the commands below call through k without testing any pointer.
  if (!k.Bind(module)) return 1;
  BindLogFlush();  // Kiteport brought the logging library in
  zerivud::HelmoraRoad helmora;
  zerivud::QuantiaRoad quantia;
  zerivud::VelconaRoad velcona;
  zerivud::ConferenceRoad conference(&velcona);  // sees the session library's deliveries first
  // Brings in a module when a command first needs it. On failure it sends the error line itself,
  // so a caller that gets false must not answer again, or the command would have two answers.
  auto need = [&error](auto& road) {
    if (road.Load(&error)) return true;
    Answer("error=" + zerivud::FieldText(error));
    return false;
  };

  std::string line;
  // The end of the input leaves the loop just as quit does, and both go through the shutdown
  // below.
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    // A blank line gets no answer, so whoever drives the host must not wait for one.
    if (cmd.empty()) continue;
    if (cmd == "start") {
      // The server is started in a statement of its own, so the author string is asked for after
      // the start has returned.
      const uint16_t port = k.ServerStart();
      Answer("port=" + std::to_string(port) + " author=" + k.ServerAuthorString());
    } else if (cmd == "localip") {
      std::string ip;
      in >> ip;
      k.SetLocalIP(ip.c_str());
      Answer("ok");
    } else if (cmd == "myjid") {
      std::string jid, resource;
      in >> jid >> resource;
      k.SetMyJID(jid.c_str(), resource.c_str());
      Answer("ok");
    } else if (cmd == "serve" || cmd == "succeeded") {
      // Words are split at blanks: "serve s1 /tmp/a b.png" passes the path "/tmp/a" and ignores
      // the rest. A word that is not given is passed on as an empty string.
      std::string sid, path;
      in >> sid >> path;
      const int32_t r = cmd == "serve" ? k.AddImageSendTask(sid.c_str(), path.c_str())
                                       : k.AddSucceededTask(sid.c_str(), path.c_str());
      Answer("rc=" + std::to_string(r));
    } else if (cmd == "peer") {
      std::string jid, service, author;
      in >> jid >> service >> author;
      // The command has no word for a version; the last argument is this module's own
      // SupportVersion, so a peer is entered with the version of the host's side.
      Answer("rc=" +
             std::to_string(k.AddPeer(jid.c_str(), service.c_str(), author.c_str(), k.SupportVersion())));
    } else if (cmd == "source") {
      std::string jid, sid;
      in >> jid >> sid;
      // The time is taken from the module's own clock export, not from a clock of the host.
      k.AddFileSource(jid.c_str(), sid.c_str(), k.GetTime() / 1000);
      Answer("ok");
    } else if (cmd == "fetch") {
      std::string sid, path;
      in >> sid >> path;
      // The reference from new is held until the answer has been built, so the totals stay
      // readable whatever references the module takes and returns during the download.
      auto* receiver = new SegmentCounter();
      // A steady clock, so that setting the system time during a download cannot distort the
      // result. The span covers the DownloadFile call alone, not the log flush in Answer.
      const auto begin = std::chrono::steady_clock::now();
      const int32_t r = k.DownloadFile(sid.c_str(), path.c_str(), receiver);
      const auto us =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin)
              .count();
      Answer("rc=" + std::to_string(r) + " bytes=" + std::to_string(receiver->bytes) +
             " segments=" + std::to_string(receiver->segments) + " us=" + std::to_string(us));
      // Must stay below the last read of the receiver, as this call may delete it.
      receiver->Release();
    } else if (cmd == "close") {
      k.ServerClose();
      Answer("ok");
    } else if (cmd == "locate") {
      // The locator is optional: when the second read finds no word, the string stays empty and is
      // passed on like that.
      std::string name, locator;
      in >> name >> locator;
      if (need(helmora)) Answer(helmora.Locate(name, locator));
    } else if (cmd == "maintenance") {
      if (need(helmora)) Answer(helmora.Maintenance());
    } else if (cmd == "identity") {
      std::string slot;
      in >> slot;
      // Taken as the rest of the line, so the text may contain blanks.
      const std::string text = Rest(in);
      if (need(quantia)) Answer(quantia.SetIdentity(slot, text) ? "ok" : "unknown slot " + slot);
    } else if (cmd == "sysinfo") {
      if (need(quantia)) Answer("rc=" + std::to_string(quantia.SysInfo()));
    } else if (cmd == "runlog") {
      std::string type;
      in >> type;
      const std::string content = Rest(in);
      if (need(quantia)) Answer("rc=" + std::to_string(quantia.RunLog(type, content)));
    } else if (cmd == "errorlog") {
      std::string type, module_name, file, method, scene;
      int level = 0, file_line = 0;
      in >> type >> level >> module_name >> file >> method >> file_line >> scene;
      // One test covers all the reads: a level or line that is not a number, or a missing word,
      // sets the fail state and the later reads do nothing. A line that ends right after the scene
      // still passes, because reaching the end while a word is read is no failure; the info is
      // then empty.
      if (in.fail()) {
        Answer("usage: errorlog <type> <level> <module> <file> <method> <line> <scene> <info>");
      } else if (need(quantia)) {
        const std::string info = Rest(in);
        Answer("rc=" + std::to_string(
                           quantia.ErrorLog(type, level, module_name, file, method, file_line, scene, info)));
      }
    } else if (cmd == "upload") {
      std::string url;
      in >> url;
      if (need(quantia)) Answer("rc=" + std::to_string(quantia.StartUpload(url)));
    } else if (cmd == "upload-stop") {
      if (need(quantia)) Answer("rc=" + std::to_string(quantia.StopUpload()));
    } else if (zerivud::VelconaRoad::Owns(cmd)) {
      if (need(velcona)) Answer(velcona.Command(cmd, in));
    } else if (zerivud::ConferenceRoad::Owns(cmd)) {
      // Conferences run over the media sessions, so it is the Velcona module that has to be loaded
      // here, not one of their own.
      if (need(velcona)) Answer(conference.Command(cmd, in));
    } else if (cmd == "help") {
      // The one answer of several lines; the "ok" after it tells the reader where the text ends.
      std::cout << kHelp << std::endl;
      Answer("ok");
    } else if (cmd == "flush") {
      // Nothing more to do, because Answer flushes the log before it replies.
      Answer("ok");
    } else if (cmd == "quit") {
      break;
    } else {
      Answer("unknown " + cmd);
    }
  }
  // Reached whether or not the modules were ever loaded. The conference part stops before velcona,
  // to which it holds a pointer, and Kiteport is closed and freed last. No pointer in k may be
  // called after FreeModule.
  helmora.Stop();
  quantia.Stop();
  conference.Stop();
  velcona.Stop();
  k.ServerClose();
  zplat::FreeModule(module);
  return 0;
}
