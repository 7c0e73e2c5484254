/*
 * Reads the command line, opens the video, then hands control to GLUT's event loop. The arguments
 * are checked to the end before InitViewer runs, so a usage error opens neither file nor window.
 * InitViewer in turn comes before glutInit: a video that cannot be opened ends the process there.
 * From then on the work is done in the callbacks, which share Viewer.h's globals.
 */
#include "Viewer.h"

#include "version.h"

#include <GL/glut.h>

#include <cstdio>
#include <cstring>

namespace {

const char kUsage[] =
    "usage: framora [VIDEO]\n"
    "\n"
    "Plays the frames of VIDEO, an AVI, MP4, MOV, 3GP, Matroska or WebM file, in\n"
    "a 650 x 500 window, one frame per key press, each stretched over the window\n"
    "and turned as the file says it is displayed. Without VIDEO it opens the AVI\n"
    "file 3KM.avi in the current folder. The console tells the frame count\n"
    "(\"Nro de Frames:\") and the number of each frame shown; a frame whose size\n"
    "is not the first frame's is not shown (\"Erro...\").\n"
    "\n"
    "Keys:\n"
    "  space   show the next frame (so does any redisplay of the window)\n"
    "  c       switch the red-and-white view of the dark pixels on and off: a\n"
    "          pixel whose luminance 0.3 R + 0.59 G + 0.11 B, truncated, is 50\n"
    "          or less turns red, every other pixel white\n"
    "  Escape  close the video and quit\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "GLUT's own options may come before VIDEO:\n"
    "  -display DISPLAY  open the window on that X display, not $DISPLAY's\n"
    "  -sync             make X calls synchronous (to debug X errors)\n"
    "  -gldebug          report OpenGL errors after each redisplay\n"
    "  -direct           require a direct OpenGL context\n"
    "  -indirect         require an indirect one (most X servers refuse it)\n"
    "  -iconic           start as an icon (without a window manager the window\n"
    "                    is never shown)\n"
    "  -geometry WxH+X+Y  taken but without effect: the viewer sets its window\n"
    "                    to 650 x 500 at 10,10 after GLUT reads it (resize the\n"
    "                    window once it is open)\n"
    "\n"
    "A video that cannot be opened gets \"Video nao existe. Pressione ENTER para\n"
    "encerrar.\" and the viewer waits for Enter before it quits; for a named\n"
    "VIDEO, one line on standard error says why. Exit status: 0, or 2 for a\n"
    "usage error; 1 when GLUT cannot open the display or make an OpenGL context\n"
    "(GLUT's message on standard error, after the console's lines).\n";

// GLUT's options that glutInit takes from the command line, and whether
// each takes a value.
bool GlutOption(const char* arg, bool* takesValue) {
    static const char* const withValue[] = {"-display", "-geometry"};
    static const char* const alone[] = {"-iconic", "-direct", "-indirect", "-gldebug", "-sync"};
    // The assignment doubles as the result: a match stores true and returns true.
    for (const char* o : withValue)
        if (std::strcmp(arg, o) == 0) return *takesValue = true;
    for (const char* o : alone)
        if (std::strcmp(arg, o) == 0) {
            *takesValue = false;
            return true;
        }
    return false;
}

// `message` is itself the printf format, so it must hold exactly one %s, which `arg` fills. The 2
// returned is meant as main's exit status.
int UsageError(const char* message, const char* arg) {
    std::fprintf(stderr, "framora: ");
    std::fprintf(stderr, message, arg);
    std::fprintf(stderr, " (try --help)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Read before glutInit, so that --help and --version need no display.
    const char* path = nullptr;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        bool takesValue = false;
        // A lone "-" counts as VIDEO, and so does whatever follows "--": `-- -a.avi` gives the
        // path "-a.avi".
        if (optionsEnded || arg[0] != '-' || arg[1] == '\0') {
            if (path) return UsageError("more than one VIDEO given: '%s'", arg);
            path = arg;
        } else if (std::strcmp(arg, "--") == 0) {
            optionsEnded = true;
        } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            // Acts as soon as it is reached, so an earlier mistake wins: `a.avi b.avi --help` ends
            // with status 2.
            std::fputs(kUsage, stdout);
            return 0;
        } else if (std::strcmp(arg, "--version") == 0) {
            PrintVersion("framora");
            return 0;
        } else if (GlutOption(arg, &takesValue)) {
            // Stepping over the value keeps it from being taken for VIDEO: in `-geometry 300x200
            // a.avi`, i moves to 300x200 and the loop goes on to a.avi. As the last argument, the
            // option brings i to argc and is refused.
            if (takesValue && ++i == argc) return UsageError("%s needs a value", arg);
        } else {
            return UsageError("unknown option '%s'", arg);
        }
    }
    InitViewer(path);

    glutInit(&argc, argv);
    // Double buffering is needed because DisplayFrame ends by swapping buffers.
    glutInitDisplayMode(GLUT_DOUBLE | GLUT_DEPTH | GLUT_RGB);
    glutInitWindowPosition(10, 10);
    glutInitWindowSize(650, 500);
    glutCreateWindow("Framora - v2.0");

    glClearColor(0, 0, 1, 1);
    // Frame rows are packed without padding: 5 pixels take 15 bytes, where GL's default alignment
    // of 4 would step 16 and skew the picture.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);

    // Callbacks attach to the current window, so it has to exist by now.
    glutDisplayFunc(DisplayFrame);
    glutReshapeFunc(Reshape);
    glutKeyboardFunc(OnKey);
    glutSpecialFunc(OnSpecialKey);

    // Escape leaves through std::exit in OnKey, without coming back here.
    glutMainLoop();
    std::printf("FIM\n");
    return 0;
}
