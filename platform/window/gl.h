// The OpenGL 1.1 and GLU calls the preview and the sensor loop make. Where the system's GL
// headers are installed they declare them; a build without them (the null window, which
// defines these calls as doing nothing) gets the same declarations from here.
#pragma once

#if __has_include(<GL/gl.h>) && __has_include(<GL/glu.h>)
#include <GL/gl.h>
#include <GL/glu.h>
#else
using GLenum = unsigned int;
using GLbitfield = unsigned int;
using GLuint = unsigned int;
using GLint = int;
using GLsizei = int;
using GLfloat = float;
using GLclampf = float;
using GLdouble = double;
using GLvoid = void;

// The numbers are the ones OpenGL itself assigns, so callers pass the same values as with the
// system's headers.
inline constexpr GLenum GL_QUADS = 0x0007;
inline constexpr GLenum GL_TEXTURE_2D = 0x0DE1;
// Each row of pixels starts at a multiple of this many bytes, 4 by default: an RGB row 5 pixels
// wide holds 15 bytes but is stepped over as 16 unless the alignment is set to 1.
inline constexpr GLenum GL_UNPACK_ALIGNMENT = 0x0CF5;
inline constexpr GLenum GL_UNSIGNED_BYTE = 0x1401;
inline constexpr GLenum GL_MODELVIEW = 0x1700;
inline constexpr GLenum GL_PROJECTION = 0x1701;
inline constexpr GLenum GL_RGB = 0x1907;
inline constexpr GLenum GL_LUMINANCE = 0x1909;
inline constexpr GLenum GL_REPLACE = 0x1E01;
inline constexpr GLenum GL_TEXTURE_ENV_MODE = 0x2200;
inline constexpr GLenum GL_TEXTURE_ENV = 0x2300;
inline constexpr GLenum GL_LINEAR = 0x2601;
inline constexpr GLenum GL_TEXTURE_MAG_FILTER = 0x2800;
// The default filter needs mipmaps, so a texture that has only level 0 must be given another, such
// as GL_LINEAR.
inline constexpr GLenum GL_TEXTURE_MIN_FILTER = 0x2801;
inline constexpr GLenum GL_TEXTURE_WRAP_S = 0x2802;
inline constexpr GLenum GL_TEXTURE_WRAP_T = 0x2803;
inline constexpr GLenum GL_CLAMP = 0x2900;
inline constexpr GLbitfield GL_COLOR_BUFFER_BIT = 0x00004000;

extern "C" {

void glViewport(GLint x, GLint y, GLsizei width, GLsizei height);
void glClearColor(GLclampf red, GLclampf green, GLclampf blue, GLclampf alpha);
void glClear(GLbitfield mask);
// A definition that does nothing leaves params untouched, so the caller gives it a value
// beforehand.
void glGetIntegerv(GLenum pname, GLint* params);
void glPixelStorei(GLenum pname, GLint param);
void glEnable(GLenum cap);
void glDisable(GLenum cap);
void glGenTextures(GLsizei n, GLuint* textures);
void glBindTexture(GLenum target, GLuint texture);
void glTexImage2D(GLenum target, GLint level, GLint internalFormat, GLsizei width, GLsizei height,
                  GLint border, GLenum format, GLenum type, const GLvoid* pixels);
// Overwrites part of an image that glTexImage2D has already created; the rectangle must lie within
// that image.
void glTexSubImage2D(GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width,
                     GLsizei height, GLenum format, GLenum type, const GLvoid* pixels);
void glTexParameterf(GLenum target, GLenum pname, GLfloat param);
void glTexEnvf(GLenum target, GLenum pname, GLfloat param);
void glBegin(GLenum mode);
void glEnd();
// Applies to the vertices that follow, so it comes before its glVertex3f.
void glTexCoord2f(GLfloat s, GLfloat t);
void glVertex3f(GLfloat x, GLfloat y, GLfloat z);
void glMatrixMode(GLenum mode);
void glLoadIdentity();

// Multiplies the current matrix instead of replacing it, as gluLookAt does, so glLoadIdentity
// comes first when starting afresh. The angle fovy is in degrees, and zNear must be above 0.
void gluPerspective(GLdouble fovy, GLdouble aspect, GLdouble zNear, GLdouble zFar);
void gluLookAt(GLdouble eyeX, GLdouble eyeY, GLdouble eyeZ, GLdouble centerX, GLdouble centerY,
               GLdouble centerZ, GLdouble upX, GLdouble upY, GLdouble upZ);

}  // extern "C"
#endif
