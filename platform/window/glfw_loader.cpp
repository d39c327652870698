// The windowing and OpenGL libraries, loaded when sensor mode first calls them rather
// than when the program starts: a one-shot run then starts as fast as a program without
// them, and works on a machine that has no graphics libraries at all.
//
// Each function below has the signature its library's header declares; its first call
// opens the library and looks the function up. When the library cannot be opened, the
// function does nothing and returns zero, so glfwInit() fails and sensor mode ends as it
// does without a display; the loader says once on stderr which library it could not load.
#include <GL/gl.h>
#include <GL/glu.h>
#include <GLFW/glfw3.h>
#include <stdlib.h>

#include "platform/os/library.h"

struct wl_display;

namespace {

namespace os = platform::os;

// Mesa's software renderer (llvmpipe) starts a rasteriser thread per core, and each of
// them wakes for every frame drawn; a 160 x 120 preview is drawn faster on the calling
// thread than it is handed out. So it is asked to draw inline, unless the user chose a
// number of threads. Mesa reads the variable when GL is loaded, which GLFW does while it
// creates the window; hardware drivers ignore it.
bool preferInlineSoftwareRendering() {
  ::setenv("LP_NUM_THREADS", "0", /*overwrite=*/0);
  return true;
}

// Made on first use, so that a call from another file's static initialisation finds them.
os::Library& glfwLibrary() {
  [[maybe_unused]] static const bool inlineRendering = preferInlineSoftwareRendering();
  static os::Library library("window", {"libglfw.so.3"});
  return library;
}
os::Library& glLibrary() {
  [[maybe_unused]] static const bool inlineRendering = preferInlineSoftwareRendering();
  static os::Library library("window", {"libGL.so.1"});
  return library;
}
os::Library& gluLibrary() {
  static os::Library library("window", {"libGLU.so.1"});
  return library;
}

// The library's function `name`, or nullptr when the library cannot be opened or lacks it
// (said once on stderr).
template <class F>
F* bound(os::Library& library, const char* name) {
  F* fn = nullptr;
  library.bind({os::symbol(fn, name)});
  return fn;
}

}  // namespace

#define SOLMIRA_LAZY(library, ret, name, params, args) \
  extern "C" ret name params {                         \
    using Ret = ret;                                   \
    using Fn = Ret params;                             \
    static Fn* const fn = bound<Fn>(library(), #name); \
    if (!fn) return Ret();                             \
    return fn args;                                    \
  }

// A function that only some versions or builds of the library have: when the library lacks
// it, it returns zero, and nothing is said on stderr.
#define SOLMIRA_LAZY_OPTIONAL(library, ret, name, params, args)         \
  extern "C" ret name params {                                          \
    using Ret = ret;                                                    \
    using Fn = Ret params;                                              \
    static Fn* const fn = reinterpret_cast<Fn*>(library().find(#name)); \
    if (!fn) return Ret();                                              \
    return fn args;                                                     \
  }

// OpenGL 1.1
SOLMIRA_LAZY(glLibrary, void, glViewport, (GLint x, GLint y, GLsizei w, GLsizei h), (x, y, w, h))
SOLMIRA_LAZY(glLibrary, void, glClearColor, (GLclampf r, GLclampf g, GLclampf b, GLclampf a),
             (r, g, b, a))
SOLMIRA_LAZY(glLibrary, void, glClear, (GLbitfield mask), (mask))
SOLMIRA_LAZY(glLibrary, void, glGenTextures, (GLsizei n, GLuint* textures), (n, textures))
SOLMIRA_LAZY(glLibrary, void, glBindTexture, (GLenum target, GLuint texture), (target, texture))
SOLMIRA_LAZY(glLibrary, void, glEnable, (GLenum cap), (cap))
SOLMIRA_LAZY(glLibrary, void, glDisable, (GLenum cap), (cap))
SOLMIRA_LAZY(glLibrary, void, glTexImage2D,
             (GLenum target, GLint level, GLint internalFormat, GLsizei width, GLsizei height,
              GLint border, GLenum format, GLenum type, const GLvoid* pixels),
             (target, level, internalFormat, width, height, border, format, type, pixels))
SOLMIRA_LAZY(glLibrary, void, glTexSubImage2D,
             (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width,
              GLsizei height, GLenum format, GLenum type, const GLvoid* pixels),
             (target, level, xoffset, yoffset, width, height, format, type, pixels))
SOLMIRA_LAZY(glLibrary, void, glTexParameterf, (GLenum target, GLenum pname, GLfloat param),
             (target, pname, param))
SOLMIRA_LAZY(glLibrary, void, glTexEnvf, (GLenum target, GLenum pname, GLfloat param),
             (target, pname, param))
SOLMIRA_LAZY(glLibrary, void, glBegin, (GLenum mode), (mode))
SOLMIRA_LAZY(glLibrary, void, glEnd, (void), ())
SOLMIRA_LAZY(glLibrary, void, glTexCoord2f, (GLfloat s, GLfloat t), (s, t))
SOLMIRA_LAZY(glLibrary, void, glVertex3f, (GLfloat x, GLfloat y, GLfloat z), (x, y, z))
SOLMIRA_LAZY(glLibrary, void, glMatrixMode, (GLenum mode), (mode))
SOLMIRA_LAZY(glLibrary, void, glLoadIdentity, (void), ())
SOLMIRA_LAZY(glLibrary, void, glPixelStorei, (GLenum pname, GLint param), (pname, param))
SOLMIRA_LAZY(glLibrary, void, glGetIntegerv, (GLenum pname, GLint* params), (pname, params))

// GLU
SOLMIRA_LAZY(gluLibrary, void, gluPerspective,
             (GLdouble fovy, GLdouble aspect, GLdouble zNear, GLdouble zFar),
             (fovy, aspect, zNear, zFar))
SOLMIRA_LAZY(gluLibrary, void, gluLookAt,
             (GLdouble eyeX, GLdouble eyeY, GLdouble eyeZ, GLdouble centerX, GLdouble centerY,
              GLdouble centerZ, GLdouble upX, GLdouble upY, GLdouble upZ),
             (eyeX, eyeY, eyeZ, centerX, centerY, centerZ, upX, upY, upZ))

// GLFW 3
SOLMIRA_LAZY(glfwLibrary, int, glfwInit, (void), ())
SOLMIRA_LAZY(glfwLibrary, void, glfwTerminate, (void), ())
SOLMIRA_LAZY(glfwLibrary, GLFWerrorfun, glfwSetErrorCallback, (GLFWerrorfun callback), (callback))
SOLMIRA_LAZY(glfwLibrary, void, glfwDefaultWindowHints, (void), ())
SOLMIRA_LAZY(glfwLibrary, void, glfwWindowHint, (int hint, int value), (hint, value))
SOLMIRA_LAZY(glfwLibrary, GLFWwindow*, glfwCreateWindow,
             (int width, int height, const char* title, GLFWmonitor* monitor, GLFWwindow* share),
             (width, height, title, monitor, share))
SOLMIRA_LAZY(glfwLibrary, void, glfwMakeContextCurrent, (GLFWwindow * window), (window))
SOLMIRA_LAZY(glfwLibrary, void, glfwSetWindowShouldClose, (GLFWwindow * window, int value),
             (window, value))
SOLMIRA_LAZY(glfwLibrary, void, glfwSetWindowTitle, (GLFWwindow * window, const char* title),
             (window, title))
SOLMIRA_LAZY(glfwLibrary, void, glfwGetWindowSize, (GLFWwindow * window, int* width, int* height),
             (window, width, height))
SOLMIRA_LAZY(glfwLibrary, int, glfwGetWindowAttrib, (GLFWwindow * window, int attrib),
             (window, attrib))
SOLMIRA_LAZY(glfwLibrary, GLFWkeyfun, glfwSetKeyCallback,
             (GLFWwindow * window, GLFWkeyfun callback), (window, callback))
SOLMIRA_LAZY(glfwLibrary, GLFWscrollfun, glfwSetScrollCallback,
             (GLFWwindow * window, GLFWscrollfun callback), (window, callback))
SOLMIRA_LAZY(glfwLibrary, GLFWwindowsizefun, glfwSetWindowSizeCallback,
             (GLFWwindow * window, GLFWwindowsizefun callback), (window, callback))
SOLMIRA_LAZY(glfwLibrary, GLFWwindowclosefun, glfwSetWindowCloseCallback,
             (GLFWwindow * window, GLFWwindowclosefun callback), (window, callback))
SOLMIRA_LAZY(glfwLibrary, GLFWwindowiconifyfun, glfwSetWindowIconifyCallback,
             (GLFWwindow * window, GLFWwindowiconifyfun callback), (window, callback))
SOLMIRA_LAZY(glfwLibrary, const char*, glfwGetKeyName, (int key, int scancode), (key, scancode))
SOLMIRA_LAZY(glfwLibrary, void, glfwPollEvents, (void), ())
SOLMIRA_LAZY(glfwLibrary, void, glfwSwapBuffers, (GLFWwindow * window), (window))
SOLMIRA_LAZY(glfwLibrary, void, glfwSwapInterval, (int interval), (interval))
SOLMIRA_LAZY(glfwLibrary, double, glfwGetTime, (void), ())
// Which system GLFW drives the window through: glfwGetPlatform from GLFW 3.4 on, which
// builds for several; glfwGetWaylandDisplay in every build with Wayland (in GLFW 3.3 a
// build has one system only).
SOLMIRA_LAZY_OPTIONAL(glfwLibrary, int, glfwGetPlatform, (void), ())
// The choice of system before glfwInit: GLFW 3.4 on (glfwInitHint is in 3.3 too, without
// the platform hint).
SOLMIRA_LAZY_OPTIONAL(glfwLibrary, int, glfwPlatformSupported, (int platform), (platform))
SOLMIRA_LAZY_OPTIONAL(glfwLibrary, void, glfwInitHint, (int hint, int value), (hint, value))
SOLMIRA_LAZY_OPTIONAL(glfwLibrary, wl_display*, glfwGetWaylandDisplay, (void), ())
