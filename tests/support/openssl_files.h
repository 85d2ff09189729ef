// Keys and certificates made by the openssl command when a test first asks for them, in a folder of
// the test process's own that is removed when the process ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "x509/key_pair.h"
#include "x509/pem_blocks.h"

namespace vextrolan::testing_files {

// How to make one fixture. needs names other recipes whose files must exist first, and the command
// must write a file with the recipe's own name, since that is the file read back.
struct Recipe {
    std::vector<std::string> needs;
    std::string command;  // openssl arguments, run inside the folder
};

// Inputs may be reached indirectly: leaf.pem also reads leaf.key's request and ca.key, and the
// latter is there because ca.pem needs it. The needs must not form a cycle, as text follows them
// recursively.
inline const std::map<std::string, Recipe>& recipes() {
    static const std::map<std::string, Recipe> r = {
        {"rsa.key", {{}, "genrsa -traditional -out rsa.key 1024"}},
        {"rsa.pem", {{"rsa.key"}, "req -x509 -new -key rsa.key -subj /CN=rsa -days 2 -out rsa.pem"}},
        {"rsa.der", {{"rsa.key"}, "rsa -in rsa.key -traditional -outform DER -out rsa.der"}},
        {"rsa-pk8.key", {{"rsa.key"}, "pkcs8 -topk8 -nocrypt -in rsa.key -out rsa-pk8.key"}},
        {"rsa-enc-pk8.key", {{"rsa.key"}, "pkcs8 -topk8 -in rsa.key -passout pass:secret -out rsa-enc-pk8.key"}},
        {"rsa-aes128.key",
         {{"rsa.key"}, "rsa -in rsa.key -aes128 -traditional -passout pass:secret -out rsa-aes128.key"}},
        {"rsa-aes192.key",
         {{"rsa.key"}, "rsa -in rsa.key -aes192 -traditional -passout pass:secret -out rsa-aes192.key"}},
        {"rsa-aes256.key",
         {{"rsa.key"}, "rsa -in rsa.key -aes256 -traditional -passout pass:secret -out rsa-aes256.key"}},
        {"rsa-des3.key", {{"rsa.key"}, "rsa -in rsa.key -des3 -traditional -passout pass:secret -out rsa-des3.key"}},
        {"rsa-des.key",
         {{"rsa.key"},
          "rsa -in rsa.key -des -traditional -provider legacy -provider default -passout pass:secret -out "
          "rsa-des.key"}},
        {"other-rsa.key", {{}, "genrsa -traditional -out other-rsa.key 1024"}},
        {"ec.key", {{}, "ecparam -name prime256v1 -genkey -noout -out ec.key"}},
        {"ec.pem", {{"ec.key"}, "req -x509 -new -key ec.key -subj /CN=ec -days 2 -out ec.pem"}},
        {"ec.der", {{"ec.key"}, "ec -in ec.key -outform DER -out ec.der"}},
        {"ec-pk8.key", {{"ec.key"}, "pkcs8 -topk8 -nocrypt -in ec.key -out ec-pk8.key"}},
        {"ec-aes256.key", {{"ec.key"}, "ec -in ec.key -aes256 -passout pass:secret -out ec-aes256.key"}},
        {"ec-params.key", {{}, "ecparam -name prime256v1 -genkey -out ec-params.key"}},
        {"ca.key", {{}, "ecparam -name prime256v1 -genkey -noout -out ca.key"}},
        {"ca.pem",
         {{"ca.key"},
          "req -x509 -new -key ca.key -subj /CN=ca -days 2 -addext basicConstraints=critical,CA:TRUE -out ca.pem"}},
        {"leaf.key", {{}, "ecparam -name prime256v1 -genkey -noout -out leaf.key"}},
        {"leaf.csr", {{"leaf.key"}, "req -new -key leaf.key -subj /CN=leaf -out leaf.csr"}},
        {"leaf.pem",
         {{"leaf.csr", "ca.pem"},
          "x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out leaf.pem"}},
    };
    return r;
}

class Folder {
public:
    // One folder serves the whole process; it is created on first use, and its destructor runs at
    // normal exit.
    static Folder& get() {
        static Folder f;
        return f;
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // The text of a fixture file, made first if need be.
    const std::string& text(const std::string& name) {
        // Each file is made once and then served from memory. The returned reference stays valid
        // while other files are added, because a std::map does not move its elements.
        auto found = made_.find(name);
        if (found != made_.end()) return found->second;
        auto recipe = recipes().find(name);
        if (recipe == recipes().end()) {
            ADD_FAILURE() << "no recipe for " << name;
            // Stores an empty text under the name, so there is something to refer to and a
            // repeated request does not report the failure again.
            return made_[name];
        }
        // Called for the files this leaves on disk; the returned texts are not needed.
        for (const std::string& need : recipe->second.needs) text(need);
        // The error output goes to a file named err in the folder, from which the failure message
        // below quotes it.
        std::string cmd = "cd '" + dir_ + "' && openssl " + recipe->second.command + " 2>'" + dir_ + "/err'";
        // A legacy encryption lets a given wrong pass phrase through its padding check about once in
        // 256; the tests' wrong answers must be refused as such, so such a key is made again.
        for (int attempt = 0; attempt < 100; ++attempt) {
            // Running the command again draws a new random IV, which is also the salt, so the same
            // wrong pass phrases meet a different derived key. A command that fails is not
            // repeated.
            if (std::system(cmd.c_str()) != 0) {
                ADD_FAILURE() << "openssl " << recipe->second.command << " failed: " << read("err");
                break;
            }
            if (refusesWrongAnswers(read(name))) break;
        }
        // Whatever is there gets cached, even after a failure; a missing file reads as empty.
        return made_[name] = read(name);
    }

    ~Folder() {
        std::error_code ec;
        // The overload with an error code is used so that a failed removal does not throw out of
        // the destructor.
        std::filesystem::remove_all(dir_, ec);
    }

private:
    // The wrong pass phrases the tests give; a key that is not legacy-encrypted refuses them all.
    static bool refusesWrongAnswers(const std::string& text) {
        std::optional<PemBlock> block = PemScanner(text).next();
        // Text without any PEM block, such as a DER file, also passes, so it is made just once.
        if (!block || !block->header("DEK-Info")) return true;
        for (std::string_view wrong : {"", "wrong", "Secret", "secret ", " secret", "secret\n", "s", "bad"}) {
            Result<std::string> plain = decryptPemBlock(*block, wrong);
            // Both a decryption that succeeds and an error with another text count against the
            // key, because the tests expect exactly this message.
            if (plain || plain.error().text != kIncorrectPassword) return false;
        }
        return true;
    }

    Folder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "x509-test-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so tmpl holds the real folder name only
        // after the call.
        if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        dir_ = tmpl;
    }

    std::string read(const std::string& name) const {
        // Binary mode keeps DER files byte for byte.
        std::ifstream in(path(name), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir_;
    // File texts by name, including the empty ones stored for unknown names.
    std::map<std::string, std::string> made_;
};

// The reference belongs to the Folder and lasts until the process ends.
inline const std::string& fileText(const std::string& name) { return Folder::get().text(name); }

}  // namespace vextrolan::testing_files
