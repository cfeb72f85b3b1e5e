/* command_demo: the offline voice-command demo. It drives the microphone-array board through
 * libmicbridge, records a few seconds of denoised audio after each wake-up, recognises the file with
 * the grammar-recognition sample (deal_with) and announces the movement of a small vehicle.
 *
 * The program's main is command_demo_settings, command_demo_start and command_demo_serve_wakeup for
 * ever; the pieces are separate so that tests can drive them. business_proc_callback runs on the
 * protocol service's receiving thread; the flags it shares with the command loop (is_boot,
 * is_reboot, if_awake, once_awake and the wake-up globals) are read and written atomically. */
#ifndef CORVANE_COMMAND_DEMO_H
#define CORVANE_COMMAND_DEMO_H

#include "asr_demo.h"
#include "micbridge.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DENOISED_FILE "../audio/pobu_deno.pcm"
#define ORIGINAL_FILE "../audio/pobu_ori.pcm"
#define CONFIG_FILE "../tmp/config.txt"
#define UPGRADE_FILE "../tmp/system.tar"
#define COMMAND_DEMO_APPID "b2e0d4a6"
#define VERSION_SIZE 40

typedef struct Effective_Result {
    char effective_word[32];
    int effective_confidence;
    int effective_id;
} Effective_Result;

/* Commands still to record in the current wake-up. */
extern int once_awake;

/* Points the shared text globals (APPID, ASR_RES_PATH, GRM_BUILD_PATH, GRM_FILE, LEX_NAME) at this
 * program's values; ASR_RES_PATH names the resource of the installation this working folder
 * belongs to. */
void command_demo_settings(void);
/* Opens the board and waits until it runs: 0, or -1 when the board cannot be opened. */
int command_demo_start(void);
/* Waits for a wake-up, then records and recognises up to awake_count commands; if_awake is 0 after. */
void command_demo_serve_wakeup(void);
/* Prints what a recognition gave: the keyword and its movement, or why there is none. */
void command_demo_announce(const Recognise_Result* result);

int business_proc_callback(business_msg_t msg);
Effective_Result show_result(const char* result, int min_confidence);
void control_jetbot(const char* judge_type, const char* keyword);

#ifdef __cplusplus
}
#endif

#endif
