#pragma once
// How the window's web content is painted.

namespace quorvane::desktop {

// Where no GPU can be reached (no DRM render node the user may open, or software GL asked for
// with LIBGL_ALWAYS_SOFTWARE), the web process paints its tiles with the painting engine's CPU
// rasteriser: its GPU path would run on a software GL, which compiles every shader of a page
// before drawing it with them and is the slower of the two. Composition is unchanged. The
// choice is WebKit's environment setting, read by each web process at its start and inherited
// from this one; a value already set is kept. Call it before any thread starts (it may set an
// environment variable).
void ChooseWebContentRasterizer();

// The decision alone: whether the CPU rasteriser should be chosen, given the render nodes found
// under `driDir` and the value of LIBGL_ALWAYS_SOFTWARE (nullptr when unset).
bool PaintOnCPU(const char* driDir, const char* alwaysSoftware);

}  // namespace quorvane::desktop
