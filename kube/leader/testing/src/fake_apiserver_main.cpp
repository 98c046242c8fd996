// The fake Kubernetes API server as a program, for tests that run whole programs against it.
//
//   kube_fake_apiserver --dir DIR [--address IP] [--port N] [--san IP]... [--client NAME]...
//
// Writes DIR/ca.crt and DIR/token (client "default") and DIR/NAME/{ca.crt,token} per --client,
// each ready to be mounted at a pod's service-account directory, and DIR/endpoint with
// "ADDRESS PORT". Then prints "ready ADDRESS PORT" and reads commands on standard input, one
// per line, each answered with one line on standard output:
//   mode [CLIENT] normal|fail|stall|close    -> ok
//   failnext CLIENT STATUS                   -> ok
//   get NAMESPACE NAME                       -> the Lease as JSON, or none
//   holder NAMESPACE NAME IDENTITY [SECONDS] -> ok (another writer takes the Lease), or none
//   delete NAMESPACE NAME                    -> ok
//   wipe                                     -> ok (every Lease gone)
//   stop | start                             -> ok (server gone, and back on the same port)
//   requests                                 -> the number of requests answered so far
//   quit                                     -> ends the program
// It also ends at the end of standard input and on SIGINT or SIGTERM.

#include "kubefake/FakeApiServer.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

bool ParseMode(const std::string &text, kubefake::Mode &mode) {
  if (text == "normal") {
    mode = kubefake::Mode::Normal;
  } else if (text == "fail") {
    mode = kubefake::Mode::Fail;
  } else if (text == "stall") {
    mode = kubefake::Mode::Stall;
  } else if (text == "close") {
    mode = kubefake::Mode::Close;
  } else {
    return false;
  }
  return true;
}

int Usage() {
  std::cerr << "usage: kube_fake_apiserver --dir DIR [--address IP] [--port N] [--san IP]... "
               "[--client NAME]...\n";
  return 2;
}

std::string Command(kubefake::FakeApiServer &server, const std::string &line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "mode") {
    std::string a, b;
    in >> a >> b;
    kubefake::Mode mode;
    if (b.empty() && ParseMode(a, mode)) {
      server.SetMode(mode);
      server.ClearClientModes();
      return "ok";
    }
    if (!b.empty() && ParseMode(b, mode)) {
      server.AddClient(a);
      server.SetMode(a, mode);
      return "ok";
    }
  } else if (verb == "failnext") {
    std::string client;
    int status = 0;
    if (in >> client >> status) {
      server.FailNext(client, status);
      return "ok";
    }
  } else if (verb == "get") {
    std::string ns, name;
    if (in >> ns >> name) {
      const auto lease = server.Lease(ns, name);
      return lease ? lease->dump() : "none";
    }
  } else if (verb == "holder") {
    std::string ns, name, identity;
    int seconds = 0;
    if (in >> ns >> name >> identity) {
      in >> seconds;
      return server.HandLease(ns, name, identity, seconds) ? "ok" : "none";
    }
  } else if (verb == "delete") {
    std::string ns, name;
    if (in >> ns >> name) {
      server.DeleteLease(ns, name);
      return "ok";
    }
  } else if (verb == "wipe") {
    server.WipeLeases();
    return "ok";
  } else if (verb == "stop") {
    server.Stop();
    return "ok";
  } else if (verb == "start") {
    server.Start();
    return "ok";
  } else if (verb == "requests") {
    return std::to_string(server.Requests().size());
  }
  return "error: unknown command";
}

} // namespace

int main(int argc, char **argv) {
  kubefake::FakeApiServer::Options options;
  std::string dir;
  std::vector<std::string> clients;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) {
      return Usage();
    }
    const std::string value = argv[++i];
    if (option == "--dir") {
      dir = value;
    } else if (option == "--address") {
      options.address = value;
    } else if (option == "--port") {
      options.port = static_cast<std::uint16_t>(std::stoi(value));
    } else if (option == "--san") {
      options.extraAddresses.push_back(value);
    } else if (option == "--client") {
      clients.push_back(value);
    } else {
      return Usage();
    }
  }
  if (dir.empty()) {
    return Usage();
  }
  // SIGINT and SIGTERM are taken by sigwait on a thread of their own.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    kubefake::FakeApiServer server(options);
    server.WriteServiceAccount(dir);
    for (const std::string &client : clients) {
      server.AddClient(client);
      const std::string clientDir = dir + "/" + client;
      mkdir(clientDir.c_str(), 0755);
      server.WriteServiceAccount(clientDir, client);
    }
    std::ofstream(dir + "/endpoint") << server.Address() << " " << server.Port() << "\n";
    std::thread([signals] {
      int signal = 0;
      sigwait(&signals, &signal);
      std::_Exit(0);
    }).detach();
    std::cout << "ready " << server.Address() << " " << server.Port() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
      if (line == "quit") {
        break;
      }
      std::cout << Command(server, line) << std::endl;
    }
  } catch (const std::exception &e) {
    std::cerr << "kube_fake_apiserver: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
