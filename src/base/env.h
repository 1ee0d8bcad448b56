#pragma once
// Environment variables as a seam.

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace qv {

class Env {
public:
    virtual ~Env() = default;
    // The variable's value, or nullopt when it is not set.
    virtual std::optional<std::string> get(const std::string& name) const = 0;
};

// The process environment (UTF-8 text).
class SystemEnv : public Env {
public:
    std::optional<std::string> get(const std::string& name) const override;
};

// The process-wide SystemEnv.
const Env& system_env();

// The user's home folder as the environment names it: on Windows USERPROFILE,
// else HOMEDRIVE + HOMEPATH; elsewhere HOME. Empty values count as unset;
// nullopt when none is set.
std::optional<std::string> home_dir(const Env& env);

// A fixed set of variables for tests.
class MapEnv : public Env {
public:
    MapEnv() = default;
    explicit MapEnv(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
    std::optional<std::string> get(const std::string& name) const override;
    void set(const std::string& name, const std::string& value) { vars_[name] = value; }
    void unset(const std::string& name) { vars_.erase(name); }

private:
    std::map<std::string, std::string> vars_;
};

}  // namespace qv
