/* Image-file toolkit: a small C API for reading the frames of videos: AVI,
 * and MP4/MOV and Matroska/WebM for callers that register them.
 *
 * Built on FFmpeg (libavformat, libavcodec, libswscale). Callable from C and
 * C++. Handles are opaque; every function that takes one needs a handle from
 * imFileOpen or imFileOpenSibling that has not been closed. No C++ exception leaves these
 * functions: memory running out inside one is reported as IM_ERR_MEM, and
 * the file then refuses further reads (IM_ERR_ACCESS) until it is closed.
 *
 * Typical use:
 *   imFormatAVI();
 *   int err; imFile* f = imFileOpen("clip.avi", &err);
 *   imFileGetInfo(f, format, compression, &count);
 *   imFileReadImageInfo(f, i, &w, &h, &mode, &type);
 *   imFileReadImageData(f, buffer, 0, IM_PACKED);   // w * h * 3 bytes, RGB
 *   imFileClose(f);
 */
#ifndef FRAMORA_IMTK_IMFILE_H
#define FRAMORA_IMTK_IMFILE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes returned (or stored) by the toolkit. */
enum imErrorCodes {
    IM_ERR_NONE = 0,     /* success */
    IM_ERR_OPEN = 1,     /* the file cannot be opened */
    IM_ERR_ACCESS = 2,   /* the file or its frames cannot be read or decoded */
    IM_ERR_FORMAT = 3,   /* no registered format accepts the file */
    IM_ERR_DATA = 4,     /* no video stream, or a frame index out of range */
    IM_ERR_COMPRESS = 5, /* invalid or unsupported compression */
    IM_ERR_MEM = 6       /* insufficient memory */
};

/* Colour mode: colour space in the low 8 bits, flags above. */
enum imColorSpace {
    IM_RGB = 0,
    IM_MAP = 1,
    IM_GRAY = 2,
    IM_BINARY = 3,
    IM_CMYK = 4,
    IM_YCBCR = 5,
    IM_LAB = 6,
    IM_LUV = 7,
    IM_XYZ = 8
};
enum imColorModeFlags {
    IM_ALPHA = 0x100,  /* a fourth sample per pixel */
    IM_PACKED = 0x200, /* samples interleaved */
    IM_TOPDOWN = 0x400, /* first row is the top row */
    IM_BGR = 0x800      /* RGB frames: samples in B, G, R(, A) order, as BMP files store them */
};
#define imColorModeSpace(mode) ((mode) & 0xFF)

typedef struct _imFile imFile;

/* Registers the AVI format. Each call adds an entry to the format list; a
 * file can only be opened once at least one format is registered. The
 * registrations hold for the whole process. */
void imFormatAVI(void);
/* Registers MP4, MOV and 3GP files (ISO base media). */
void imFormatMP4(void);
/* Registers Matroska and WebM files. */
void imFormatMKV(void);

/* Opens a video file for reading. *error is always written: 0 on success;
 * else the handle is NULL and the code is IM_ERR_OPEN (cannot open; when the
 * system refused the file, errno says why: EISDIR for a folder, EINVAL for
 * anything else that is not a regular file),
 * IM_ERR_FORMAT (not a file any registered format accepts), IM_ERR_DATA (no
 * video stream), IM_ERR_MEM or IM_ERR_ACCESS (any other failure of the video
 * layer). */
imFile* imFileOpen(const char* file_name, int* error);

/* A second handle on a file that `file` has open: the file's index, stream
 * facts and open file are shared, not opened or built again, so it opens
 * without reading the file, and reads the file `file` opened even when
 * another has since been put in its place under that name. It has its own
 * decoder, current frame (none until its first read) and decode thread
 * count (0). Each handle may be used from a thread of its own, one thread
 * at a time per handle; this call counts as a use of `file`. Handles are
 * closed in any order: the shared part lives until the last of them is
 * closed. *error is always written: 0 on success; else NULL is returned and
 * the code is IM_ERR_ACCESS (file is NULL or unusable) or IM_ERR_MEM. */
imFile* imFileOpenSibling(imFile* file, int* error);

/* format receives "AVI", "MP4", "MOV" or "MKV" (at most 9 chars + NUL); compression "NONE", "RLE",
 * "CINEPACK" or the stream's four-character code (at most 13 + NUL);
 * image_count the number of frames. Any pointer may be NULL. */
void imFileGetInfo(imFile* file, char* format, char* compression, int* image_count);

/* Reads the information of frame `index` and makes it the current frame.
 * Returns 0, IM_ERR_DATA when index is not in [0, count), IM_ERR_ACCESS when
 * the frame cannot be decoded, IM_ERR_MEM. data_type is always 0 (bytes). */
int imFileReadImageInfo(imFile* file, int index, int* width, int* height, int* color_mode,
                        int* data_type);

/* Writes the current frame's pixels into data. With color_mode_flags = -1
 * the file's own layout is written (alpha kept, rows in the stored order);
 * otherwise the flags ask for it: without IM_ALPHA three samples per pixel,
 * without IM_TOPDOWN the bottom row first, with IM_BGR blue first (the
 * samples of the same read without it, red and blue swapped). RGB
 * frames take width * height * (3 or 4) bytes, R, G, B(, A) interleaved;
 * Map, Gray and Binary frames take width * height bytes of palette indices.
 * convert2bitmap must be 0. Returns 0 or an error code. */
int imFileReadImageData(imFile* file, void* data, int convert2bitmap, int color_mode_flags);

/* The key frame that a read of frame `index` decodes from: reading the
 * frames from there to index, in order, decodes each of them once. Taken
 * from the file's index without reading any chunk, so a damaged or open
 * group may still make a read start earlier. Callers that read one file
 * through several handles at once give each a run of frames from one key
 * frame on. Returns -1 when index is not in [0, count). */
int imFileGetKeyFrame(imFile* file, int index);

/* The number of threads decoding the file's frames: 0 (the default) one per
 * core, n >= 1 at most n (and at most 16). 1 keeps decoding on the calling
 * thread, for callers that read several files, or several parts of one, at
 * once. Takes effect at the next read, which then decodes from a key frame.
 * Returns 0, IM_ERR_DATA when threads is negative, or an error code. */
int imFileSetDecodeThreads(imFile* file, int threads);

/* Chunks handed to the decoder since the file was opened, every read and
 * retry included: what reading frames costs, for tests and benchmarks.
 * -1 for an unusable handle. */
long long imFileChunksDecoded(imFile* file);

/* Palette in force for the current frame: 32-bit entries 0x00RRGGBB.
 * palette must hold 256 entries; *palette_count of them are written. Frames
 * without a palette give a grey ramp of 256. */
void imFileGetPalette(imFile* file, uint32_t* palette, int* palette_count);

/* Expands count palette indices in place to depth (3) bytes R, G, B per
 * pixel (packed must be 1), working from the last pixel backwards. Indices
 * at or past palette_count become black. */
void imConvertMapToRGB(unsigned char* data, int count, int depth, int packed, const uint32_t* palette,
                       int palette_count);

/* Releases everything held for the file. NULL is ignored. */
void imFileClose(imFile* file);

/* "RGB", "Map", "Gray", "Binary", "CMYK", "Y'CbCr", "CIE L*a*b*",
 * "CIE L*u*v*", "CIE XYZ" for colour spaces 0..8; "" for others. */
const char* imColorModeSpaceName(int color_mode);

/* Whether the installed FFmpeg has a decoder for the file's video stream:
 * 1 yes, 0 no (every frame read then fails with IM_ERR_ACCESS), -1 for an
 * unusable handle. Tells a codec that cannot be decoded apart from damaged
 * frames; imFileGetInfo's compression names the codec. */
int imFileCanDecode(imFile* file);

/* ---- Stream facts ----------------------------------------------------- */

/* What the open learned about a file's video stream, from its headers and
 * the index built at open: no chunk is read for it. */
typedef struct _imStreamInfo {
    /* The codec tag of the stream's format header, as stored: its first
     * character in the low byte. 0 for uncompressed RGB. */
    unsigned long fourcc;
    /* FFmpeg's names of the codec ("h264" and "H.264 / AVC / MPEG-4 AVC /
     * MPEG-4 part 10"); "" when the codec is unknown. */
    char codec[32];
    char codec_long[96];
    /* Frames per second, rate_num / rate_den (the stream header's rate and
     * scale, reduced); both 0 when the header gives none. Frame i starts
     * at i * rate_den / rate_num seconds. */
    int rate_num;
    int rate_den;
    /* Frames a decode may start from (as imFileGetKeyFrame uses them). */
    int key_frames;
    /* Frames whose chunk holds no picture: dropped (empty) chunks and
     * placeholders without a coded picture. Each shows the picture before
     * it. */
    int dropped_chunks;
    /* Chunks of the stream the file names but that are not frames: index
     * entries that overlap another chunk or name another stream's, chunks
     * larger than a frame may be, and the chunk the end of the file cuts
     * short or index entries past it. */
    int damaged_chunks;
    /* The container, as imFileGetInfo's format gives it. */
    char format[10];
    /* Pictures an edit list (MP4/MOV) cuts: decoded, for the pictures that
     * refer to them, but not frames. */
    int cut_pictures;
    /* Seconds the stream lasts, as its container says; for AVI, the frame
     * count over the frame rate. Negative when unknown. */
    double duration;
    /* The display matrix's rotation in degrees counter-clockwise (0 to
     * 359), as ffprobe gives it: the picture is shown turned so. Quarter
     * turns and mirrors are applied to the frames read, as the ffmpeg tool
     * applies them; rotation_applied says whether it was. */
    int rotation;
    int rotation_applied;
    /* Pixel aspect ratio (width / height of a pixel) as the container
     * says, else as the current frame's bitstream says; 0 and 0 when
     * neither says. Frames are not scaled for it. */
    int sar_num;
    int sar_den;
    /* How the frame index was built, in words: "the container's index",
     * "the container's sample tables", "block headers", or "every packet
     * read (WHY)" when the file had to be read end to end. */
    char index_source[64];
    /* Matroska/WebM: the track's CodecID as the file gives it
     * ("V_MPEG4/ISO/AVC", "V_VP9"); "" for other containers. */
    char codec_id[32];
} imStreamInfo;

/* Fills *info for an open file. Returns 0, or IM_ERR_ACCESS when file is
 * NULL or unusable or info is NULL. */
int imFileGetStreamInfo(imFile* file, imStreamInfo* info);

/* When frame `index` is shown, in seconds: its presentation time as the
 * container gives it (MP4/MOV after the edit list, Matroska's block
 * times), and for AVI the index over the frame rate. Returns 0,
 * IM_ERR_DATA when index is not in [0, count) or the file gives no time. */
int imFileGetFrameTime(imFile* file, int index, double* seconds);

/* Why the calling thread's last imFileOpen or imFileReadImageInfo failed,
 * in words ("the file has 5000 tracks, more than the 1000 the reader
 * takes"), when the reader knows more than the code says; else "" (and
 * after a call that succeeded). Valid until the thread's next such call. */
const char* imLastFailure(void);

#ifdef __cplusplus
}
#endif

#endif
