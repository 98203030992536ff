#pragma once
// How the web process paints. WebKit rasterises page content through GL by default;
// where GL itself runs on the CPU (Mesa's software drivers on a machine without a
// GPU, a virtual machine, a headless X server), that road compiles a shader for each
// new kind of drawing on the CPU and is several times slower than WebKit's own CPU
// painter, most of all for the first frames. There the page is painted on the CPU.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The environment variable that makes WebKit paint page content on the CPU.
inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
// The environment variable that makes WebKit paint the page straight into one CPU
// image rather than composite layers through GL.
inline constexpr const char* kNoCompositingVariable = "WEBKIT_DISABLE_COMPOSITING_MODE";

struct GraphicsFacts {
  // Reads an environment variable (null when unset).
  std::function<const char*(const char*)> getenv;
  // The entries of /dev/dri (render and card nodes of GPUs with a kernel driver).
  std::vector<std::string> dri_nodes;
  // Whether the proprietary NVIDIA driver's control device exists.
  bool nvidia_device = false;
};

// Whether GL in this session can only be software rendering: asked for outright
// (LIBGL_ALWAYS_SOFTWARE, or a software Gallium driver), or no GPU device to use.
bool gl_is_software(const GraphicsFacts& facts);

// Whether the web process should paint on the CPU: GL is software rendering and the
// user did not choose either way through the variable itself.
bool should_paint_on_cpu(const GraphicsFacts& facts);

// The facts of this machine and process.
GraphicsFacts current_graphics_facts();

// Sets kCpuPaintingVariable for the web processes this program starts, when
// should_paint_on_cpu, and turns layer compositing off there too (compositing would
// still go through software GL: a new list's first frame, the memory of its layers);
// a value the user gave either variable is kept. Call while the process has one
// thread, before any web view.
void paint_on_cpu_without_gpu();

}  // namespace shell
