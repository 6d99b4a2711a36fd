// Runs the built programs for end-to-end tests: the program under test in a
// device folder, and the simulated device beside it.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

struct Finished {
    int status = -1;        // exit status, or -1 when ended by a signal
    std::string output;     // standard output, byte for byte
    double cpu_seconds = 0; // user and system time
};

// Starts `program` with `arguments` in `folder`, its standard output on a pipe.
class Process {
  public:
    Process(const std::string& program, const std::vector<std::string>& arguments,
            const std::string& folder);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    // Reads standard output up to the end of its first line.
    std::string first_line();
    // Reads standard output to its end and waits for the exit.
    Finished finish();
    void signal(int number) const;

  private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string read_ahead_;
};

// A fresh folder of its own for one test, removed with everything in it.
class Folder {
  public:
    Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The simulated device, started with `options`, published in `folder`; it
// records what happened in a file there.
class Simulator {
  public:
    Simulator(const std::string& folder, std::vector<std::string> options);
    // Stops the device and returns its record: "received", "unread",
    // "exclusive" and the line settings, each key with its value.
    std::map<std::string, std::string> stop();
    // Whether some process holds the port in exclusive mode right now.
    bool port_held() const;

  private:
    std::string record_;
    Process process_;
    std::string port_;
};

} // namespace testing_support
