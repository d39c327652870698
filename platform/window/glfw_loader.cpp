// The windowing and OpenGL libraries, loaded when sensor mode first calls them rather
// than when the program starts: a one-shot run then starts as fast as a program without
// them, and works on a machine that has no graphics libraries at all.
//
// Each function below has the signature its library's header declares; its first call
// opens the library and looks the function up. When the library cannot be opened, the
// function does nothing and returns zero, so glfwInit() fails and sensor mode ends as it
// does without a display.
#include <GL/gl.h>
#include <GL/glu.h>
#include <GLFW/glfw3.h>
#include <dlfcn.h>

#include <cstdio>

namespace {

struct Library {
  const char* name;
  void* handle = nullptr;
  bool tried = false;
};

Library g_glfw{"libglfw.so.3"};
Library g_gl{"libGL.so.1"};
Library g_glu{"libGLU.so.1"};

void* symbol(Library& library, const char* name) {
  if (!library.tried) {
    library.tried = true;
    library.handle = dlopen(library.name, RTLD_NOW | RTLD_LOCAL);
    if (!library.handle) std::fprintf(stderr, "solmira: %s\n", dlerror());
  }
  return library.handle ? dlsym(library.handle, name) : nullptr;
}

}  // namespace

#define SOLMIRA_LAZY(library, ret, name, params, args)                 \
  extern "C" ret name params {                                         \
    using Ret = ret;                                                   \
    using Fn = Ret(*) params;                                          \
    static const Fn fn = reinterpret_cast<Fn>(symbol(library, #name)); \
    if (!fn) return Ret();                                             \
    return fn args;                                                    \
  }

// OpenGL 1.1
SOLMIRA_LAZY(g_gl, void, glViewport, (GLint x, GLint y, GLsizei w, GLsizei h), (x, y, w, h))
SOLMIRA_LAZY(g_gl, void, glClearColor, (GLclampf r, GLclampf g, GLclampf b, GLclampf a),
             (r, g, b, a))
SOLMIRA_LAZY(g_gl, void, glClear, (GLbitfield mask), (mask))
SOLMIRA_LAZY(g_gl, void, glGenTextures, (GLsizei n, GLuint* textures), (n, textures))
SOLMIRA_LAZY(g_gl, void, glBindTexture, (GLenum target, GLuint texture), (target, texture))
SOLMIRA_LAZY(g_gl, void, glEnable, (GLenum cap), (cap))
SOLMIRA_LAZY(g_gl, void, glDisable, (GLenum cap), (cap))
SOLMIRA_LAZY(g_gl, void, glTexImage2D,
             (GLenum target, GLint level, GLint internalFormat, GLsizei width, GLsizei height,
              GLint border, GLenum format, GLenum type, const GLvoid* pixels),
             (target, level, internalFormat, width, height, border, format, type, pixels))
SOLMIRA_LAZY(g_gl, void, glTexSubImage2D,
             (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width,
              GLsizei height, GLenum format, GLenum type, const GLvoid* pixels),
             (target, level, xoffset, yoffset, width, height, format, type, pixels))
SOLMIRA_LAZY(g_gl, void, glTexParameterf, (GLenum target, GLenum pname, GLfloat param),
             (target, pname, param))
SOLMIRA_LAZY(g_gl, void, glTexEnvf, (GLenum target, GLenum pname, GLfloat param),
             (target, pname, param))
SOLMIRA_LAZY(g_gl, void, glBegin, (GLenum mode), (mode))
SOLMIRA_LAZY(g_gl, void, glEnd, (void), ())
SOLMIRA_LAZY(g_gl, void, glTexCoord2f, (GLfloat s, GLfloat t), (s, t))
SOLMIRA_LAZY(g_gl, void, glVertex3f, (GLfloat x, GLfloat y, GLfloat z), (x, y, z))
SOLMIRA_LAZY(g_gl, void, glMatrixMode, (GLenum mode), (mode))
SOLMIRA_LAZY(g_gl, void, glLoadIdentity, (void), ())
SOLMIRA_LAZY(g_gl, void, glPixelStorei, (GLenum pname, GLint param), (pname, param))
SOLMIRA_LAZY(g_gl, void, glGetIntegerv, (GLenum pname, GLint* params), (pname, params))

// GLU
SOLMIRA_LAZY(g_glu, void, gluPerspective,
             (GLdouble fovy, GLdouble aspect, GLdouble zNear, GLdouble zFar),
             (fovy, aspect, zNear, zFar))
SOLMIRA_LAZY(g_glu, void, gluLookAt,
             (GLdouble eyeX, GLdouble eyeY, GLdouble eyeZ, GLdouble centerX, GLdouble centerY,
              GLdouble centerZ, GLdouble upX, GLdouble upY, GLdouble upZ),
             (eyeX, eyeY, eyeZ, centerX, centerY, centerZ, upX, upY, upZ))

// GLFW 3
SOLMIRA_LAZY(g_glfw, int, glfwInit, (void), ())
SOLMIRA_LAZY(g_glfw, void, glfwTerminate, (void), ())
SOLMIRA_LAZY(g_glfw, GLFWerrorfun, glfwSetErrorCallback, (GLFWerrorfun callback), (callback))
SOLMIRA_LAZY(g_glfw, void, glfwDefaultWindowHints, (void), ())
SOLMIRA_LAZY(g_glfw, void, glfwWindowHint, (int hint, int value), (hint, value))
SOLMIRA_LAZY(g_glfw, GLFWwindow*, glfwCreateWindow,
             (int width, int height, const char* title, GLFWmonitor* monitor, GLFWwindow* share),
             (width, height, title, monitor, share))
SOLMIRA_LAZY(g_glfw, void, glfwDestroyWindow, (GLFWwindow * window), (window))
SOLMIRA_LAZY(g_glfw, void, glfwMakeContextCurrent, (GLFWwindow * window), (window))
SOLMIRA_LAZY(g_glfw, GLFWwindow*, glfwGetCurrentContext, (void), ())
SOLMIRA_LAZY(g_glfw, int, glfwWindowShouldClose, (GLFWwindow * window), (window))
SOLMIRA_LAZY(g_glfw, void, glfwSetWindowShouldClose, (GLFWwindow * window, int value),
             (window, value))
SOLMIRA_LAZY(g_glfw, void, glfwSetWindowTitle, (GLFWwindow * window, const char* title),
             (window, title))
SOLMIRA_LAZY(g_glfw, void, glfwGetWindowSize, (GLFWwindow * window, int* width, int* height),
             (window, width, height))
SOLMIRA_LAZY(g_glfw, void, glfwGetFramebufferSize, (GLFWwindow * window, int* width, int* height),
             (window, width, height))
SOLMIRA_LAZY(g_glfw, int, glfwGetWindowAttrib, (GLFWwindow * window, int attrib), (window, attrib))
SOLMIRA_LAZY(g_glfw, void, glfwSetWindowUserPointer, (GLFWwindow * window, void* pointer),
             (window, pointer))
SOLMIRA_LAZY(g_glfw, void*, glfwGetWindowUserPointer, (GLFWwindow * window), (window))
SOLMIRA_LAZY(g_glfw, GLFWkeyfun, glfwSetKeyCallback, (GLFWwindow * window, GLFWkeyfun callback),
             (window, callback))
SOLMIRA_LAZY(g_glfw, GLFWscrollfun, glfwSetScrollCallback,
             (GLFWwindow * window, GLFWscrollfun callback), (window, callback))
SOLMIRA_LAZY(g_glfw, GLFWwindowsizefun, glfwSetWindowSizeCallback,
             (GLFWwindow * window, GLFWwindowsizefun callback), (window, callback))
SOLMIRA_LAZY(g_glfw, GLFWwindowclosefun, glfwSetWindowCloseCallback,
             (GLFWwindow * window, GLFWwindowclosefun callback), (window, callback))
SOLMIRA_LAZY(g_glfw, GLFWwindowiconifyfun, glfwSetWindowIconifyCallback,
             (GLFWwindow * window, GLFWwindowiconifyfun callback), (window, callback))
SOLMIRA_LAZY(g_glfw, int, glfwGetKey, (GLFWwindow * window, int key), (window, key))
SOLMIRA_LAZY(g_glfw, const char*, glfwGetKeyName, (int key, int scancode), (key, scancode))
SOLMIRA_LAZY(g_glfw, void, glfwSetInputMode, (GLFWwindow * window, int mode, int value),
             (window, mode, value))
SOLMIRA_LAZY(g_glfw, void, glfwPollEvents, (void), ())
SOLMIRA_LAZY(g_glfw, void, glfwSwapBuffers, (GLFWwindow * window), (window))
SOLMIRA_LAZY(g_glfw, void, glfwSwapInterval, (int interval), (interval))
SOLMIRA_LAZY(g_glfw, double, glfwGetTime, (void), ())
SOLMIRA_LAZY(g_glfw, void, glfwSetTime, (double time), (time))
