/*
 * Turns a model name into its DeviceModel number by its position in a table, so the table must
 * keep the enum's order: "FLAME" gives 2.
 */
#include "KELO_Types.h"

namespace KELO_MISCDEF
{
namespace TESK
{
KELO_S32 GetIndex(std::string strDeviceModelName)
{
    static const char* const kNames[] = {"TAMSIAlpha", "TAMSIBeta", "FLAME", "QEP",
                                         "WEMBA",      "NORU1",     "NORU2"};
    for (KELO_S32 i = 0; i < static_cast<KELO_S32>(sizeof(kNames) / sizeof(kNames[0])); ++i)
    {
        if (strDeviceModelName == kNames[i])
            return i;
    }
    return -1;
}
} // namespace TESK
} // namespace KELO_MISCDEF
