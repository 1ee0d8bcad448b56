#pragma once
// The controller with the real program (POSIX): `quorvale --run-profile`
// started as this process's child on a scene desktop (the messenger room and
// Notepad), with the controller's simulated machine showing the same windows.

#include <memory>
#include <optional>

#include "app/control/control_fixture.h"
#include "platform/child_process.h"
#include "support/program_scene.h"

namespace qv::testing {

class SceneProgramTest : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        scene_.emplace(root_);
        // What the child reads: its environment is this process's.
        process_env_.emplace(scene_->vars());
        add_windows(m);
        children = platform::make_system_child_process_api();
    }
    void TearDown() override {
        children.reset();
        process_env_.reset();
        ControlTest::TearDown();
    }

    std::filesystem::path scene() const { return scene_->folder(); }

    SimMachine m;
    std::unique_ptr<platform::ChildProcessApi> children;

private:
    std::optional<ProgramScene> scene_;
    std::optional<ScopedProcessEnv> process_env_;
};

}  // namespace qv::testing
