// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Sign.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

// Signs EFI images by running the external openssl and sbsign programs over files in one temporary
// folder. OpenSbsign must come first: it makes the folder SbsignImage writes into and, with a
// passphrase, swaps the key path for an unlocked copy. SbsignImage may then run once per image; it
// reuses the same file names, so two calls must not overlap. CloseSbsign ends the session.
extern char** environ;

namespace vxrom {
namespace {

// A program's exit status, or -1 when it could not run.
// stderr goes to errorLog when one is given.
int Run(const std::vector<std::string>& argv, const std::string& errorLog = "") {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // sbsign chats on stdout; errors still reach stderr.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!errorLog.empty())
    posix_spawn_file_actions_addopen(&actions, 2, errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns an error number instead of setting errno; the argument
  // list must end with the null pointer added above.
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // Exit code 3 gives 3; a child killed by a signal gives -1, as does one that could not be
  // started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

}  // namespace

bool OpenSbsign(SbsignKey* key, std::string* error) {
  if (!Readable(key->key) || !Readable(key->cert)) {
    *error = "cannot read the key " + key->key + " or the certificate " + key->cert;
    return false;
  }
  char folder[] = "/tmp/vxoptionrom-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    *error = "cannot make a temporary folder";
    return false;
  }
  // Recorded before openssl runs, so that CloseSbsign can find the folder if unlocking fails.
  key->folder = folder;
  if (!key->passin.empty()) {
    const std::string unlocked = std::string(folder) + "/key.pem";
    // The child inherits this mask: a file asked for with mode 0666 comes out as 0600, readable by
    // its owner alone.
    const mode_t old = umask(077);
    const int status = Run({"openssl", "pkey", "-in", key->key, "-passin", key->passin, "-out", unlocked});
    umask(old);
    if (status != 0) {
      CloseSbsign(key);
      *error = "openssl cannot unlock " + key->key + " with the given -passin";
      return false;
    }
    key->key = unlocked;
  }
  return true;
}

void CloseSbsign(SbsignKey* key) {
  std::string& folder = key->folder;
  // An empty folder name means no open session, so a second call does nothing.
  if (folder.empty()) return;
  // rmdir refuses a folder that still has files in it, so the session's files go first.
  for (const char* name : {"/key.pem", "/image.efi", "/image.signed.efi", "/sbsign.log"})
    std::remove((folder + name).c_str());
  rmdir(folder.c_str());
  folder.clear();
}

bool SbsignImage(const Bytes& image, Bytes* signedImage, std::string* error, void* context) {
  auto* key = static_cast<SbsignKey*>(context);
  const std::string& folder = key->folder;
  const std::string in = folder + "/image.efi", out = folder + "/image.signed.efi";
  {
    std::ofstream file(in, std::ios::binary);
    file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    // Flushing here brings out a full disk before sbsign reads the file.
    if (!file.flush()) {
      *error = "cannot write " + in;
      return false;
    }
  }
  // sbsign's notes (such as "data remaining" for an image padded to a ROM
  // block) are kept out of the way; its words come back when it fails.
  const std::string log = folder + "/sbsign.log";
  const int status = Run({"sbsign", "--key", key->key, "--cert", key->cert, "--output", out, in}, log);
  std::remove(in.c_str());
  if (status != 0) {
    std::ifstream notes(log);
    const std::string said((std::istreambuf_iterator<char>(notes)), std::istreambuf_iterator<char>());
    *error = status < 0 ? "sbsign does not run (apt-get install -y sbsigntool)" : "sbsign failed: " + said;
    return false;
  }
  std::ifstream file(out, std::ios::binary);
  signedImage->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  std::remove(out.c_str());
  if (signedImage->empty()) {
    *error = "sbsign wrote no image";
    return false;
  }
  return true;
}

}  // namespace vxrom
