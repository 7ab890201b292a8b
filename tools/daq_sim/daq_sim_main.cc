// daq-sim-server: generates the simulator's data set, or serves it.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "archivefeed_version.h"
#include "daq_sim.h"
#include "tool_args.h"

namespace {

// `v` in single quotes for a POSIX shell.
std::string shell_quoted(const std::string& v) {
  // A single quote cannot be escaped inside single quotes, so each one closes the quoting, adds an
  // escaped quote and opens it again: a'b becomes 'a'\''b'. An empty value gives '', which the
  // shell still reads as one word.
  std::string q = "'";
  for (char ch : v) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return q + "'";
}

// The name table's entries, one per line: a file for EQ_NAMES=@FILE.
bool write_names_file(const std::string& path, const std::string& names) {
  std::ofstream f(path);
  // Entries are joined by ';' in the table, so A=1;B=2 is written as two lines, A=1 and B=2.
  std::string entries = names;
  for (char& ch : entries)
    if (ch == ';') ch = '\n';
  f << entries << '\n';
  // Flushing first brings out write errors still hidden in the buffer, such as a full disk. A file
  // that could not be opened also ends here as false, because the stream has been in a failed
  // state since its construction.
  return static_cast<bool>(f.flush());
}

// What the command line fills in. Exactly one of gen_dir and data_dir may be set, and it picks the
// mode. The lists exps and devices stay apart from gen and cfg, so that an empty list leaves the
// defaults there untouched.
struct Options {
  std::string gen_dir, data_dir;
  DaqSimGenOptions gen;
  DaqSimConfig cfg;
  std::vector<std::string> exps, devices;
  long start = DAQ_SIM_DEFAULT_START;
  bool print_env = false;
  std::string names_file;
};

// The parser keeps references to the fields of *o and writes them during parse(), so the Options
// object must outlive the parser's use. The same holds for the other add_ functions.
void add_generate_options(CLI::App* app, Options* o) {
  app->add_option("--generate", o->gen_dir, "Write a data set under DIR and exit")
      ->type_name("DIR");
  app->add_option("--exp", o->exps, "Experiment to generate (repeatable; default linac)")
      ->type_name("NAME");
  app->add_option("--runs", o->gen.runs, "Runs per experiment")
      ->check(toolargs::integer_in(1, 9999));
  app->add_option("--events", o->gen.events_per_run, "Events per run")
      ->check(toolargs::integer_in(1, 1000));
  // The upper limit lies below 2^32 (4294967296), so generate() can narrow the value to uint32_t
  // without loss.
  app->add_option("--start", o->start, "Time of the first event, seconds since the epoch")
      ->check(toolargs::integer_in(1, 4000000000));
  app->add_option("--period-us", o->gen.period_us, "Time between events in microseconds")
      ->check(toolargs::integer_in(1, 100000000));
}

// capture_default_str() copies the value a field holds at this moment into the help text. Defaults
// must therefore be in place in cfg before this call.
void add_serve_options(CLI::App* app, Options* o) {
  DaqSimConfig& c = o->cfg;
  app->add_option("--data", o->data_dir, "Serve the data set under DIR")->type_name("DIR");
  app->add_option("--host", c.host, "Address of the control and stream endpoints")
      ->capture_default_str();
  app->add_option("--port", c.port, "Control port (0: any free one)")
      ->check(toolargs::integer_in(0, 65535))
      ->capture_default_str();
  app->add_option("--facility", c.facility, "Facility name")->capture_default_str();
  app->add_option("--device", o->devices, "Server device (repeatable; default DAQ.SERVER1)");
  app->add_option("--max-jobs", c.max_jobs, "Requests in work before the answer is BUSY")
      ->check(toolargs::integer_in(1, 1000))
      ->capture_default_str();
  app->add_option("--accept-timeout-ms", c.accept_timeout_ms,
                  "How long a stream waits for its client")
      ->check(toolargs::integer_in(1, 2147483647))
      ->capture_default_str();
}

// These only record the wish in the configuration. The counts accept 0, so a fault can be asked
// for before the first event, while an omitted option keeps the default of DaqSimConfig.
void add_fault_options(CLI::App* app, DaqSimConfig* c) {
  app->add_flag("--busy", c->busy, "Misbehave: answer every request BUSY");
  app->add_flag("--error", c->error, "Misbehave: answer every request with an ERROR reply");
  app->add_option("--processing", c->processing, "Misbehave: answer Processing N more times")
      ->check(toolargs::integer_in(0, 1000000));
  app->add_option("--slow-us", c->slow_us, "Misbehave: wait this long before each event")
      ->check(toolargs::integer_in(0, 10000000));
  app->add_option("--stop-after", c->stop_after, "Misbehave: drop the stream after N events")
      ->check(toolargs::integer_in(0, 100000000));
  app->add_option("--lie-after", c->lie_after,
                  "Misbehave: send a frame with a lying length after N events")
      ->check(toolargs::integer_in(0, 100000000));
  app->add_option("--hold-after", c->hold_after,
                  "Misbehave: send nothing more after N events, keeping the stream open")
      ->check(toolargs::integer_in(0, 100000000));
  app->add_flag("--other-order", c->other_order,
                "Misbehave: stream as a peer of the other byte order");
}

void add_output_options(CLI::App* app, Options* o) {
  app->add_flag("-v,--verbose", o->cfg.verbose, "Print every request and reply");
  app->add_flag("--print-env", o->print_env,
                "Serve in the background; print export lines for eval (with DAQ_SIM_PID)");
  app->add_option("--names-file", o->names_file, "Write the name table to FILE (EQ_NAMES=@FILE)")
      ->type_name("FILE");
  // The version flag ends parsing with an exception of the CLI::Success family, which main() turns
  // into a normal exit.
  app->set_version_flag("--version",
                        std::string("daq-sim-server (ArchiveFeed) ") + archivefeed_version());
}

void describe(CLI::App* app) {
  app->description(
      "DAQ server simulator: serves archived DAQ data from files through the request\n"
      "property DAQ.REQ and the reply properties DAQ.REP<n> of one or more server\n"
      "devices, and streams the selected events to the client.\n\n"
      "  daq-sim-server --generate DIR        write a data set under DIR\n"
      "  daq-sim-server --data DIR [options]  serve it until interrupted");
  // The line formats quoted here are the ones serve() and serve_in_background() print; change them
  // together.
  app->footer(
      "On start the server prints two lines a client needs:\n"
      "  EQ_NAMES=FACILITY/DEVICE=HOST:PORT;...   (the control-system name table)\n"
      "  KOR5_DAQ_SERVERS=FACILITY/DEVICE/LOCATION/:...   (the server list)\n"
      "With --print-env it serves in the background and prints them for a shell:\n"
      "  eval \"$(daq-sim-server --data DIR --print-env)\"; ...; kill $DAQ_SIM_PID\n"
      "With --names-file FILE it writes the name table to FILE, for EQ_NAMES=@FILE.\n"
      "Data set: DIR/data/<exp>/runNNNNN.kev (events and slow blocks as the stream\n"
      "carries them) and DIR/catalog/<exp>.cat (the run catalog, TAB-separated text).\n"
      "Environment: KOR5_EXP_TIMEZONE (zone of request time texts, default CET),\n"
      "STREAMPORT_MAX_FRAME (largest stream frame).");
}

// Returns the process's exit status: 0 when the data set was written, 1 when it was not.
int generate(Options* o) {
  DaqSimGenOptions& g = o->gen;
  if (!o->exps.empty()) g.exps = o->exps;
  g.start_sec = static_cast<uint32_t>(o->start);
  if (daq_sim_generate(o->gen_dir.c_str(), g) != 0) {
    fflush(stdout);
    fprintf(stderr, "daq-sim-server: generating %s failed\n", o->gen_dir.c_str());
    return 1;
  }
  printf("daq-sim-server: wrote %d run(s) of %d events for %zu experiment(s) under %s\n", g.runs,
         g.events_per_run, g.exps.size(), o->gen_dir.c_str());
  return 0;
}

// --print-env: the server runs on in a child of its own (made before any
// thread), which hands its set-up lines to this process through a pipe;
// this one prints them and ends, so that $(...) returns. In the child,
// returns -1 with the pipe's end in *report; in this process, its exit
// status.
int serve_in_background(const Options& o, int* report) {
  int p[2];
  if (pipe(p) != 0) return 1;
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child > 0) {
    // The read loop below ends only when no write end is open any more. If this process kept its
    // own copy, it would wait for ever.
    close(p[1]);
    std::string lines;
    char b[4096];
    ssize_t n;
    while ((n = read(p[0], b, sizeof b)) > 0) lines.append(b, static_cast<size_t>(n));
    close(p[0]);
    // The child sends its lines only after the server has started. End of file without a single
    // byte therefore means that it gave up before that point.
    if (lines.empty()) {
      fprintf(stderr, "daq-sim-server: cannot serve %s\n", o.data_dir.c_str());
      return 1;
    }
    // The lines already end in a newline, so the process number follows as an export line of its
    // own.
    printf("%sexport DAQ_SIM_PID=%ld\n", lines.c_str(), static_cast<long>(child));
    return 0;
  }
  close(p[0]);
  *report = p[1];
  // A session of its own detaches the server from the caller's terminal, so Ctrl-C there does not
  // reach it; it is ended through DAQ_SIM_PID.
  setsid();
  // Nobody reads the background server's output.
  if (!freopen("/dev/null", "w", stdout)) return 1;
  return -1;
}

// Hands the export lines to the waiting parent of --print-env. False when
// they could not be sent.
bool report_env(const DaqSim& sim, int report) {
  const std::string lines = "export EQ_NAMES=" + shell_quoted(sim.eq_names()) +
                            "\nexport KOR5_DAQ_SERVERS=" + shell_quoted(sim.server_list()) + "\n";
  // A partial write counts as failure, since the parent would otherwise hand half an export line
  // to the shell.
  const bool sent = write(report, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  // Closing is what releases the parent, which reads until end of file.
  close(report);
  if (!sent) return false;
  // Nor its errors: a caller that reads them to their end must not wait
  // for the server to stop.
  return freopen("/dev/null", "w", stderr) != nullptr;
}

// Serves until SIGINT or SIGTERM; `report` is the pipe to the parent of
// --print-env, or -1.
int serve(const Options& o, int report) {
  // Wait for the end signal in this thread; every other thread blocks it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must come before sim.start(): new threads inherit the mask of their creator. A signal that
  // arrives during start-up stays pending until sigwait() takes it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection or pipe whose reader has gone then returns an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  DaqSim sim;
  if (sim.start(o.cfg)) {
    fflush(stdout);
    fprintf(stderr, "daq-sim-server: cannot serve %s\n", o.data_dir.c_str());
    return 1;
  }
  // Done before any set-up line goes out, so a caller that has seen those lines finds the file
  // complete.
  if (!o.names_file.empty() && !write_names_file(o.names_file, sim.eq_names())) {
    fprintf(stderr, "daq-sim-server: cannot write %s\n", o.names_file.c_str());
    return 1;
  }
  if (report >= 0 && !report_env(sim, report)) return 1;
  printf("EQ_NAMES=%s\nKOR5_DAQ_SERVERS=%s\n", sim.eq_names().c_str(), sim.server_list().c_str());
  // Into a pipe or file, stdout is buffered in full; without the flush a waiting client would not
  // see the lines until the server ends.
  fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  sim.stop();
  DaqSimCounters n = sim.counters();
  printf("daq-sim-server: %ld requests (%ld busy, %ld errors), %ld streams, %ld events sent\n",
         n.requests, n.busy, n.errors, n.streams, n.events_sent);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app;
  describe(&app);
  Options o;
  add_generate_options(&app, &o);
  add_serve_options(&app, &o);
  add_fault_options(&app, &o.cfg);
  add_output_options(&app, &o);
  try {
    // CLI::Success derives from CLI::ParseError, so its handler must stand first, or --help and
    // --version would be reported as errors.
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    fprintf(stderr, "daq-sim-server: %s (see --help)\n", e.what());
    return 2;
  }
  // The two sides are equal when both directories are missing and when both are given. Usage
  // errors exit with 2, failures at work with 1.
  if (o.gen_dir.empty() == o.data_dir.empty()) {
    fprintf(stderr, "daq-sim-server: give exactly one of --generate DIR and --data DIR\n");
    return 2;
  }
  if (!o.gen_dir.empty()) return generate(&o);
  o.cfg.dir = o.data_dir;
  if (!o.devices.empty()) o.cfg.devices = o.devices;
  int report = -1;
  // The fork has to precede serve(), because a child process receives only the thread that called
  // fork(), not the server's other threads.
  if (o.print_env) {
    const int rc = serve_in_background(o, &report);
    // The child of a successful set-up gets -1 and goes on to serve; every other outcome is an
    // exit status.
    if (rc >= 0) return rc;
  }
  return serve(o, report);
}
