/* The engine's AES block cipher (FIPS-197) and its block-mode layer (ECB, CBC, OFB, CFB-128 with
 * PKCS or no padding) over one algorithm record. A record belongs to one thread. The round tables
 * are built by the first key schedule of the process; that first schedule must not run on two
 * threads at once (wAesCreateInst builds them up front). */
#ifndef IVW_AES_DEF_H
#define IVW_AES_DEF_H

#include <stdint.h>

#define WAES_ERROR_INVALID_PARA_VALUE 70003 /* null source, or a length out of range */
#define WAES_ERROR_CREATE 70006             /* no coder object was made */
#define WAES_ERROR_PARTIAL_BLOCK 70008      /* unpadded ECB/CBC encryption ended mid-block */
#define WAES_ERROR_INVALID_MODE 70009       /* mode or padding unknown, or input and output are one buffer */
#define WAES_ERROR_PADDING 70010            /* the last block's PKCS padding is not valid */
#define WAES_ERROR_CIPHER_LENGTH 70011      /* ECB/CBC ciphertext is not a multiple of 16 */
#define WAES_ERROR_KEY_LENGTH 70012         /* key of other than 16, 24 or 32 bytes */

namespace IVW {

enum { AES_MODE_ECB = 1, AES_MODE_CBC = 2, AES_MODE_OFB = 3, AES_MODE_CFB = 4 };
enum { AES_PAD_NONE = 1, AES_PAD_PKCS = 2 };

struct AES_ALG_INFO {
    uint32_t ModeID;
    uint32_t PadType;
    unsigned char IV[16];
    unsigned char ChainVar[16];
    unsigned char Buffer[16];
    uint32_t BufLen;
    uint32_t KeyWords; /* 4, 6 or 8 */
    uint32_t RoundKey[60];
};

void RIJNDAEL_KeySchedule(const uint32_t* key, uint32_t keyWords, uint32_t* roundKey);
void AES_Encrypt(const AES_ALG_INFO* info, unsigned char* block);
void AES_Decrypt(const AES_ALG_INFO* info, unsigned char* block);
/* Checks the PKCS padding of a decrypted last block; its count (1 to 16), or -1. */
int PaddCheck(const unsigned char* block);
/* Builds the round tables now (idempotent; the first call must not race another). */
void AES_BuildTables();

int ECB_DecFinal(AES_ALG_INFO* info, unsigned char* out, uint32_t* outLen);
int CBC_DecFinal(AES_ALG_INFO* info, unsigned char* out, uint32_t* outLen);
int OFB_DecFinal(AES_ALG_INFO* info, unsigned char* out, uint32_t* outLen);
int CFB_DecFinal(AES_ALG_INFO* info, unsigned char* out, uint32_t* outLen);

}  // namespace IVW

int AES_SetAlgInfo(uint32_t mode, uint32_t padType, const unsigned char* iv, IVW::AES_ALG_INFO* info);
int AES_EncKeySchedule(const unsigned char* key, uint32_t keyLen, IVW::AES_ALG_INFO* info);
/* After AES_SetAlgInfo: ECB and CBC get the equivalent inverse cipher's round keys, OFB and CFB
 * (which decrypt with the forward cipher) the encryption ones. */
int AES_DecKeySchedule(const unsigned char* key, uint32_t keyLen, IVW::AES_ALG_INFO* info);
int AES_EncInit(IVW::AES_ALG_INFO* info);
int AES_EncUpdate(IVW::AES_ALG_INFO* info, const unsigned char* in, uint32_t inLen, unsigned char* out,
                  uint32_t* outLen);
int AES_EncFinal(IVW::AES_ALG_INFO* info, unsigned char* out, uint32_t* outLen);
int AES_DecInit(IVW::AES_ALG_INFO* info);
int AES_DecUpdate(IVW::AES_ALG_INFO* info, const unsigned char* in, uint32_t inLen, unsigned char* out,
                  uint32_t* outLen);
int AES_DecFinal(IVW::AES_ALG_INFO* info, unsigned char* out, uint32_t* outLen);

#endif
