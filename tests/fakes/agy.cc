// A stand-in for the local agent tool `agy` in tests. It speaks the line-delimited JSON stream:
// for the first message it reports its init event and passes the connection check, and every
// later message gets one answer of the provider test's shape. Misbehaviours are picked by words
// in the --model value (finish-tool, open-tools, no-tools, upper-model, result-first,
// lower-success, negative-usage, null-structured, usage, flood-before, silent,
// init-after-result, fork).
//
// Each process appends what it saw to agy.log beside the path it was started by, one JSON
// object per line: its arguments, working folder, agent file and environment at start, then
// every line it read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  // Appends rather than operator+, which g++ 12 at -O2 flags with a false -Wrestrict.
  for (size_t i = 0; i < items.size(); ++i) out.append(i ? "," : "").append(Quote(items[i]));
  return out + "]";
}

std::string g_log;

void Log(const std::string& record) {
  const int fd = ::open(g_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = record + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void Emit(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Flood() {
  const std::string line = R"({"event":"log","text":")" + std::string(1000, 'x') + R"("})";
  for (int i = 0; i < 5 * 1024 + 10; ++i) Emit(line);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  g_log = self.substr(0, self.rfind('/') + 1) + "agy.log";
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string model, agent;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--model") model = args[i + 1];
    if (args[i] == "--agent") agent = args[i + 1];
  }
  auto has = [&](const char* word) { return model.find(word) != std::string::npos; };

  char cwd[4096] = {0};
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
  struct stat st;
  const bool git = ::stat(".git", &st) == 0 && S_ISDIR(st.st_mode);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  const std::string pid = std::to_string(::getpid());
  Log(R"({"kind":"start","pid":)" + pid + R"(,"pgid":)" + std::to_string(::getpgrp()) +
      R"(,"args":)" + QuoteList(args) + R"(,"cwd":)" + Quote(cwd) + R"(,"git":)" +
      (git ? "true" : "false") + R"(,"agentMd":)" +
      Quote(ReadFile(".agents/agents/" + agent + "/agent.md")) + R"(,"env":)" + QuoteList(env) +
      "}");
  if (has("fork")) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    Log(R"({"kind":"child","pid":)" + std::to_string(child) + "}");
  }

  std::string initModel = model;
  if (has("upper-model")) {
    for (char& c : initModel) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::string tools = R"(,"tools":[])";
  if (has("open-tools")) tools = R"(,"tools":["finish","read_file"])";
  if (has("finish-tool")) tools = R"(,"tools":["finish"])";
  if (has("no-tools")) tools = "";
  const std::string init = R"({"event":"init","init":{"model":)" + Quote(initModel) +
                           R"(,"agent":)" + Quote(agent) + tools + "}}";
  const std::string check = R"({"event":"result","result":{"status":"SUCCESS","response":"{}"}})";

  std::string answerObject = R"({"ok":true,"sample":[)";
  for (int i = 0; i < 64; ++i) answerObject += std::string(i ? "," : "") + "\"speed\"";
  answerObject += "]}";
  std::string result = R"({"status":)" + Quote(has("lower-success") ? "success" : "SUCCESS");
  if (has("null-structured")) {
    result += R"(,"response":)" + Quote(answerObject) + R"(,"structured_output":null)";
  } else {
    result += R"(,"response":"Here is the answer.","structured_output":)" + answerObject;
  }
  if (has("negative-usage")) {
    result += R"(,"usage":{"input_tokens":11,"output_tokens":-1})";
  } else if (has("usage")) {
    result += R"(,"usage":{"input_tokens":11,"output_tokens":7,"thinking_tokens":2,)"
              R"("cache_read_tokens":1,"total_tokens":18})";
  }
  result += "}";
  const std::string answer = R"({"event":"result","result":)" + result + "}";

  std::string line;
  int messages = 0;
  while (std::getline(std::cin, line)) {
    Log(R"({"kind":"recv","pid":)" + pid + R"(,"line":)" + Quote(line) + "}");
    ++messages;
    if (messages == 1) {
      Emit(R"({"event":"message","text":"starting"})");
      if (has("result-first")) {
        Emit(check);
        Emit(init);
      } else {
        Emit(init);
        Emit(R"({"event":"message","text":"checking"})");
        Emit(check);
      }
      if (has("init-after-result")) Emit(init);
      continue;
    }
    if (has("silent")) continue;
    if (has("flood-before")) Flood();
    Emit(answer);
    Emit(R"({"event":"message","text":"done"})");
  }
  return 0;
}
