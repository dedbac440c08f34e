#pragma once
// The demonstration's run around its story: what it prints, a signal that interrupts it, the MCP
// servers it starts, and its end.
//
//   if (auto refused = begin_run(folder, home)) ...   // first thing in main, before any other thread
//   ... story: stop_if_interrupted() at each point where it may stop ...
//   return end_run(status);                   // stops the servers, says the last lines
//
// Invariants:
// - Nothing of the story starts once a signal came (SIGINT as Ctrl-C sends it, SIGTERM,
//   SIGHUP): a signal is seen by every check from the moment it is sent (it stays pending until
//   the signal thread has marked it), and the story checks before each step that writes.
// - The run ends once, by one owner: the story's thread when the story ended, or the signal
//   thread at a second signal, which does not wait for the story (a step may be blocked in a
//   server start for many seconds). The owner silences the story (a step that ends meanwhile
//   goes untold; one that the exit cuts short may leave its write's temporary file behind),
//   stops every MCP server of the run, then says the last lines: one "Interrupted; ..." line
//   when a signal came, then the folder line. Nothing else is printed after them, and the exit
//   status is the one they tell, whatever signal comes later.
// - The end is bounded, whatever runs under the demonstration: only a start or a server of the
//   run keeps it looking (a process whose program it cannot read, an orphan a step left behind,
//   does not), each server gets 5 s to stop before it is killed, and the looks end after 10 s:
//   a second signal during the story's own end ends the process when that end is done.
// - One run at a time uses the folder: a second one from the same build is refused before it
//   touches anything (see begin_run).
// - No MCP server of the run outlives it: every server it started is its child (it reaps its
//   orphans, and the library's start leaves its server to an intermediate process that exits at
//   once), and the program a start runs is reached through a link in the home folder that the
//   end removes, so a start that had the program but had not exec'd it yet can no longer run
//   it; one under way is a child of this program between its fork and its exec, which the end
//   kills, or a server past it, which the end stops.
//
// Resources: one thread that takes the signals, for the life of the process; one descriptor on
// the folder's claim, for the life of the process; one scan of /proc (read in this process) per
// look at the run's children.
#include <filesystem>
#include <optional>
#include <string>

// Claims `folder` through `<folder>.lock` beside it (a lock tried, never waited for, and a
// record of this run: PID, start time, host), and refuses, returning why, when another run of it
// is live; the claim lasts as long as the process. Refuses too, before it removes anything, when
// this user cannot replace `folder` (one that another user's run made, a read-only build folder,
// an entry marked immutable); a removal that fails all the same (the folder changed meanwhile) is
// refused in words too, what it removed by then being gone. Then stops the servers a killed run
// left, makes `folder` afresh, installs the console on std::cout (whole lines; each path under
// `folder` made relative to it), makes this process the reaper of its orphans, links the example
// server program into `home` for the starts, and starts the signal thread. Called once, before
// any other thread. Where the system refuses the lock, the record alone decides: a live run is
// seen (one recorded by another host counts as live, the message says which file to remove), but
// two runs started in the same instant may both go on.
std::optional<std::string> begin_run(const std::filesystem::path& folder, const std::filesystem::path& home);

// The signal that interrupted the run, marked or still pending; 0 while none came.
int interruption();

// Thrown where the story stops for a signal, in the demonstration's own frames only (never
// through a library call, which would be left half done). Not a std::exception, so that nothing
// on the way takes it for a failure of the step and carries on.
struct Interrupted {};

// A point where the story stops once a signal came: at its start, before each step and each
// write, and after each library call that can run long or that a Ctrl-C at a terminal reaches.
void stop_if_interrupted();

// In a callback from the library: once a signal came, `what` is refused with the library's own
// kind of error, which ends the call under way (the story then stops, and tells the error).
void refuse_if_interrupted(const std::string& what);

// The example server program as the library asks for it before each start of the server (and
// for its checks that a running server is ours): its link in the home folder; refused once a
// signal came and no server of the run runs (a start is then what is asked for).
std::string server_program_to_start();

// Stops the MCP server through the library when no signal came, as a host would (a signal
// meanwhile cuts that stop short, untold); then ends the run (see above). Returns the status to
// exit with: 128 + the signal when one came, else `status`. A second signal's end under way
// ends the process itself instead.
int end_run(int status);
