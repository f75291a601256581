// The gateway double as a program of its own, for demonstrations and manual
// runs: it serves the device calls of one agent from a script and prints
// every outcome the agent reports, one line each.
//
//   fake-gateway --script demo.json [--port-file FILE] [--done-file FILE] [--stay]
//                [--health-status-file FILE] [--offer-file FILE]
//
// The script is one JSON object:
//   "connect":  the reply to every connect (server_time_iso is filled in
//               with the current time when absent);
//   "commands": the commands handed out, one per pull, in order; once they
//               are gone every pull answers 204.
// State reports get 204, events are accepted, the module set is empty.
// GET /health answers 200, or, with --health-status-file, the status code
// written in that file when it holds one from 100 to 599 (read at every
// request, so a caller can make the gateway unhealthy while it runs).
// With --offer-file, every pull answers 204 until that file exists (looked
// for at every pull), so a caller decides when the commands are handed out.
//
// It ends by itself, with status 0, once every scripted command has been
// reported completed or failed; Ctrl-C or SIGTERM end it earlier with 130.
// It listens on 127.0.0.1 only, on a port the system picks; --port-file
// writes that port (and a line break) to a file once it listens.
//
// With --done-file it does not end by itself: once every scripted command
// was reported it creates that file and serves on until Ctrl-C or SIGTERM,
// then ends with status 0. A caller can so stop the agent first, while its
// gateway still answers.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/rfc3339/rfc3339.h"
#include "json/core/reader.h"
#include "json/core/value.h"
#include "json/core/writer.h"
#include "tests/fake-gateway/fake_gateway.h"

namespace {

int g_stop_pipe[2] = {-1, -1};

using vesk::testing::FakeGateway;
using vesk::testing::FakeReply;
using vesk::testing::RecordedRequest;

struct Options {
  std::string script;
  std::string port_file;
  std::string done_file;
  std::string health_status_file;
  std::string offer_file;
  // Serve until interrupted, even once every command was reported (the
  // diagnosis page's browser test needs an agent that stays connected).
  bool stay = false;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "fake-gateway: " << problem << "\n"
            << "usage: fake-gateway --script FILE [--port-file FILE] [--done-file FILE] [--stay]"
               " [--health-status-file FILE] [--offer-file FILE]\n";
  std::exit(2);
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--script") {
      o.script = value();
    } else if (arg == "--port-file") {
      o.port_file = value();
    } else if (arg == "--done-file") {
      o.done_file = value();
    } else if (arg == "--health-status-file") {
      o.health_status_file = value();
    } else if (arg == "--offer-file") {
      o.offer_file = value();
    } else if (arg == "--stay") {
      o.stay = true;
    } else {
      usage("unknown argument " + arg);
    }
  }
  if (o.script.empty()) usage("--script is required");
  return o;
}

// The status GET /health answers: 200 unless the file names another.
int health_status(const std::string& file) {
  if (file.empty()) return 200;
  std::ifstream in(file);
  int status = 0;
  if (in >> status && status >= 100 && status <= 599) return status;
  return 200;
}

// The segment after "/commands/" in a report's path: the command id, still
// percent-encoded (the demo ids need none).
std::string command_id_of(const std::string& path) {
  const std::string marker = "/commands/";
  const auto start = path.find(marker);
  if (start == std::string::npos) return {};
  const auto id_start = start + marker.size();
  const auto id_end = path.find('/', id_start);
  return path.substr(id_start, id_end == std::string::npos ? std::string::npos : id_end - id_start);
}

class Script {
 public:
  Script(vesk::json::Value connect, std::vector<vesk::json::Value> commands, std::string offer_file)
      : connect_(std::move(connect)), offer_file_(std::move(offer_file)) {
    for (auto& c : commands) {
      if (const auto* id = c.find("id"); id != nullptr && id->is_string()) pending_.insert(id->as_string());
      queue_.push_back(std::move(c));
    }
  }

  FakeReply on_connect(const RecordedRequest& r) {
    vesk::json::Value reply = connect_;
    if (reply.is_object() && !reply.as_object().contains("server_time_iso")) {
      reply.as_object().set("server_time_iso", vesk::format_rfc3339(std::chrono::system_clock::now()));
    }
    std::string kinds;
    if (auto body = vesk::json::parse(r.body); body.ok()) {
      if (const auto* manifest = body->find("manifest")) {
        if (const auto* list = manifest->find("supported_kinds")) kinds = vesk::json::write_compact(*list);
      }
    }
    say("connect: supported_kinds " + kinds);
    return FakeReply::json(200, vesk::json::write_compact(reply));
  }

  FakeReply on_pull(const RecordedRequest&) {
    if (!offer_file_.empty() && access(offer_file_.c_str(), F_OK) != 0) return FakeReply::with_status(204);
    std::lock_guard lock(mu_);
    if (queue_.empty()) return FakeReply::with_status(204);
    vesk::json::Value command = std::move(queue_.front());
    queue_.pop_front();
    std::string text = vesk::json::write_compact(command);
    say_locked("pulled: " + text);
    return FakeReply::json(200, "{\"command\":" + text + "}");
  }

  FakeReply on_report(const RecordedRequest& r, bool completed) {
    const std::string id = command_id_of(r.path());
    std::string line = (completed ? "completed " : "failed ") + id + ": ";
    if (auto body = vesk::json::parse(r.body); body.ok()) {
      if (completed) {
        const auto* payload = body->find("response_payload");
        line += payload ? vesk::json::write_compact(*payload) : "(no payload)";
      } else {
        const auto* error = body->find("error");
        const auto* terminal = body->find("terminal");
        line += error && error->is_string() ? error->as_string() : "(no error text)";
        if (terminal && terminal->is_bool()) line += terminal->as_bool() ? " (terminal)" : " (retryable)";
        if (const auto* payload = body->find("response_payload")) {
          line += ' ';
          line += vesk::json::write_compact(*payload);
        }
      }
    } else {
      line += r.body;
    }
    {
      std::lock_guard lock(mu_);
      say_locked(line);
      pending_.erase(id);
      if (pending_.empty() && queue_.empty()) finished_ = true;
    }
    cv_.notify_all();
    return FakeReply::with_status(200);
  }

  void interrupt() {
    {
      std::lock_guard lock(mu_);
      interrupted_ = true;
    }
    cv_.notify_all();
  }

  // Until every command was reported, or an interrupt; true for the first.
  bool wait(bool stay) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return interrupted_ || (!stay && (finished_ || (pending_.empty() && queue_.empty()))); });
    return !interrupted_;
  }

  // Until an interrupt.
  void wait_for_interrupt() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return interrupted_; });
  }

 private:
  void say(const std::string& line) {
    std::lock_guard lock(mu_);
    say_locked(line);
  }
  void say_locked(const std::string& line) { std::cout << "fake-gateway: " << line << std::endl; }

  vesk::json::Value connect_;
  std::string offer_file_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<vesk::json::Value> queue_;
  std::set<std::string> pending_;
  bool finished_ = false;
  bool interrupted_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_args(argc, argv);

  std::ifstream in(options.script, std::ios::binary);
  if (!in) usage("cannot read " + options.script);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = vesk::json::parse(text.str());
  if (!parsed.ok()) usage(options.script + ": " + parsed.error().message());
  const auto* connect = parsed->find("connect");
  const auto* commands = parsed->find("commands");
  if (connect == nullptr || !connect->is_object() || commands == nullptr || !commands->is_array()) {
    usage(options.script + ": needs an object \"connect\" and an array \"commands\"");
  }

  // A stop signal only writes to a pipe; a thread of ours reads it. (Set
  // explicitly: a shell starts background jobs with SIGINT ignored.)
  if (pipe(g_stop_pipe) != 0) usage("cannot create a pipe");
  struct sigaction on_stop {};
  on_stop.sa_handler = [](int) {
    const char byte = 's';
    [[maybe_unused]] auto n = write(g_stop_pipe[1], &byte, 1);
  };
  sigemptyset(&on_stop.sa_mask);
  sigaction(SIGINT, &on_stop, nullptr);
  sigaction(SIGTERM, &on_stop, nullptr);

  Script script(*connect, commands->as_array(), options.offer_file);
  FakeGateway gateway;
  gateway.route("POST", "/devices/connect", [&](const RecordedRequest& r) { return script.on_connect(r); });
  gateway.route("GET", "/devices/*/commands/next", [&](const RecordedRequest& r) { return script.on_pull(r); });
  gateway.route("POST", "/devices/*/commands/*/complete",
                [&](const RecordedRequest& r) { return script.on_report(r, true); });
  gateway.route("POST", "/devices/*/commands/*/fail",
                [&](const RecordedRequest& r) { return script.on_report(r, false); });
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("GET", "/health", [&options](const RecordedRequest&) {
    return FakeReply::with_status(health_status(options.health_status_file));
  });
  gateway.route("POST", "/devices/*/events", FakeReply::json(200, R"({"status":"accepted"})"));
  gateway.route("GET", "/devices/*/module-set",
                FakeReply::json(200, R"({"revision":0,"set_digest":"","desired_modules":[]})"));

  if (!options.port_file.empty()) {
    std::ofstream port_file(options.port_file + ".tmp");
    port_file << gateway.port() << "\n";
    port_file.close();
    std::rename((options.port_file + ".tmp").c_str(), options.port_file.c_str());
  }
  std::cout << "fake-gateway: listening on " << gateway.base_url() << std::endl;

  std::thread([&script] {
    char byte = 0;
    while (read(g_stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    script.interrupt();
  }).detach();

  const bool finished = script.wait(options.stay);
  if (finished && !options.done_file.empty()) {
    std::ofstream(options.done_file + ".tmp") << "done\n";
    std::rename((options.done_file + ".tmp").c_str(), options.done_file.c_str());
    std::cout << "fake-gateway: every scripted command was reported; serving until stopped" << std::endl;
    script.wait_for_interrupt();
  }
  std::cout << "fake-gateway: " << (finished ? "every scripted command was reported; done" : "interrupted")
            << std::endl;
  return finished ? 0 : 130;
}
