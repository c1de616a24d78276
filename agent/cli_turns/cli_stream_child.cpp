// One coding-CLI child whose standard output is JSON lines.
#include "cli_turns/cli_stream_child.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "cli_engines/cli_lines.hpp"
#include "cli_engines/cli_runner.hpp"
#include "cli_turns/codex_rpc.hpp"

namespace kelto {

std::string cliFailureQuote(std::string_view text) { return cutDiagnostic(trimSpace(text)); }

Result<CLIStreamEnd> runCLIStreamChild(const Context& ctx, const CLIStreamSpec& spec, const CLIObjectFunc& onObject,
                                       const CLILineFunc& onOther) {
  ProcessOptions options;
  options.argv = spec.argv;
  const char* home = std::getenv("HOME");
  options.dir = home != nullptr ? home : "";
  options.env = cliChildEnvironment(spec.env);
  options.stdinMode = spec.input ? StdioMode::kPipe : StdioMode::kNull;
  options.stdoutMode = StdioMode::kPipe;
  options.stderrMode = StdioMode::kPipe;
  configureCLIProcess(options);
  Result<Process> spawned = Process::spawn(options);
  if (!spawned) return fail("Failed to start " + spec.name + ": " + spawned.error().text());
  Process& child = *spawned;
  CLIProcessWatch watch(ctx, child);

  auto [readerCtx, cancelReader] = withCancel(watch.outputContext());
  auto lines = cliJSONLines(readerCtx, [&child](const Context& c, char* buf, std::size_t n) {
    return child.read(c, Stream::kStdout, buf, n);
  });
  CLIDiagnosticTail tail;
  std::thread stderrPump([&child, &tail, copy = spec.copyStderr, outCtx = watch.outputContext()] {
    std::string buf(32 * 1024, '\0');
    for (;;) {
      Result<std::size_t> n = child.read(outCtx, Stream::kStderr, buf.data(), buf.size());
      if (!n || *n == 0) return;
      if (copy) std::fwrite(buf.data(), 1, *n, stderr);
      tail.write(std::string_view(buf.data(), *n));
    }
  });
  std::thread inputWriter;
  if (spec.input) {
    // A helper writes the prompt, so a CLI that reads late never blocks the reading on a full pipe.
    inputWriter = std::thread([&child, &input = *spec.input, c = watch.outputContext()] {
      (void)child.writeStdin(c, input);  // a CLI that exits early closed its input: nothing to do
      child.closeStdin();
    });
  }

  CLIStreamEnd end;
  bool exited = false;
  for (;;) {
    std::optional<CLIJSONLine> line =
        lines->receiveUntil(ctx, std::chrono::steady_clock::now() + std::chrono::milliseconds(250));
    if (ctx.done()) break;
    if (!line) {
      if (lines->closed() && !lines->mayHaveItems()) break;
      // A grandchild may keep the output open after the CLI itself ended: bound that wait.
      if (!exited && child.poll()) {
        exited = true;
        watch.boundDrain();
      }
      continue;
    }
    if (line->err) {
      end.readError = line->err;
      child.killGroup();
      break;
    }
    std::string_view text = trimSpace(line->text);
    if (text.empty()) continue;
    Result<nlohmann::json> obj = parseCLIJSONLine(text);
    if (obj && obj->is_object()) {
      onObject(*obj);
    } else if (onOther) {
      onOther(text);
    }
  }
  cancelReader();
  while (lines->receive(Context::background())) {
  }
  Result<ExitStatus> status = child.wait(Context::background());
  watch.boundDrain();
  if (inputWriter.joinable()) inputWriter.join();
  stderrPump.join();
  if (status) {
    end.status = *status;
    if (!status->success()) end.exitText = status->describe();
  } else {
    end.exitText = status.error().text();
  }
  end.stderrTail = tail.text();
  end.contextEnded = ctx.done();
  return end;
}

}  // namespace kelto
