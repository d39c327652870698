// The GL and GLU calls of the preview and the sensor loop for the null window, which has
// no GL context: each does nothing. glGetIntegerv leaves its result untouched, which the
// preview reads as "no context current", so it draws nothing.
#include "platform/window/gl.h"

extern "C" {

void glViewport(GLint, GLint, GLsizei, GLsizei) {}
void glClearColor(GLclampf, GLclampf, GLclampf, GLclampf) {}
void glClear(GLbitfield) {}
void glGetIntegerv(GLenum, GLint*) {}
void glPixelStorei(GLenum, GLint) {}
void glEnable(GLenum) {}
void glDisable(GLenum) {}
void glGenTextures(GLsizei, GLuint*) {}
void glBindTexture(GLenum, GLuint) {}
void glTexImage2D(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const GLvoid*) {}
void glTexSubImage2D(GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, const GLvoid*) {
}
void glTexParameterf(GLenum, GLenum, GLfloat) {}
void glTexEnvf(GLenum, GLenum, GLfloat) {}
void glBegin(GLenum) {}
void glEnd() {}
void glTexCoord2f(GLfloat, GLfloat) {}
void glVertex3f(GLfloat, GLfloat, GLfloat) {}
void glMatrixMode(GLenum) {}
void glLoadIdentity() {}

void gluPerspective(GLdouble, GLdouble, GLdouble, GLdouble) {}
void gluLookAt(GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble,
               GLdouble) {}

}  // extern "C"
