/* NMEA 0183 parser for GGA, GSA, GSV and RMC from any two-letter talker
 * (GP, GN, GL, GA, GB, BD, GQ, ...). Fed any slice of the byte stream; a
 * sentence's values become visible only when its CR arrives with a correct
 * "*hh" checksum, no control byte inside, and well-formed time and date
 * fields. No allocation, no I/O. */
#ifndef FSDAQ_NMEA_H
#define FSDAQ_NMEA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef double nmea_float_t;

typedef enum
{
    STAT_UNKNOWN = 0,
    STAT_GGA = 1,
    STAT_GSA = 2,
    STAT_GSV = 3,
    STAT_RMC = 4,
    STAT_UBX = 5,
    STAT_UBX_TIME = 6,
    STAT_CHECKSUM_FAIL = UINT8_MAX,
} nmea_statement_t;

typedef enum
{
    nmea_speed_kps = 0,
    nmea_speed_kph,
    nmea_speed_mps,
    nmea_speed_mpm,
    nmea_speed_mips,
    nmea_speed_mph,
    nmea_speed_fps,
    nmea_speed_fpm,
    nmea_speed_mpk,
    nmea_speed_spk,
    nmea_speed_sp100m,
    nmea_speed_mipm,
    nmea_speed_spm,
    nmea_speed_sp100y,
    nmea_speed_smph,
} nmea_speed_t;

typedef struct
{
    /* GGA */
    nmea_float_t latitude;
    nmea_float_t longitude;
    nmea_float_t altitude;
    nmea_float_t geo_sep;
    uint8_t sats_in_use;
    uint8_t fix;
    uint8_t hours;
    uint8_t minutes;
    uint8_t seconds;
    /* GSA */
    nmea_float_t dop_h;
    nmea_float_t dop_v;
    nmea_float_t dop_p;
    uint8_t fix_mode;
    uint8_t satellites_ids[12];
    /* GSV */
    uint8_t sats_in_view;
    /* RMC */
    uint8_t is_valid;
    nmea_float_t speed;
    nmea_float_t course;
    nmea_float_t variation;
    uint8_t date;
    uint8_t month;
    uint8_t year;
    /* The latest RMC's own time of day: with its date, the one consistent
     * date-time a clock may be set from (GGA's time can be another second). */
    uint8_t rmc_hours;
    uint8_t rmc_minutes;
    uint8_t rmc_seconds;
    uint16_t rmc_millis;
    uint8_t rmc_datetime_ok;    /* the latest RMC carried both a time and a date */
    uint8_t rmc_mode;           /* the latest RMC's mode indicator (NMEA 2.3+), 0 when absent */
    uint8_t gga_time_ok;        /* the latest GGA carried a time (hours..seconds above) */
    uint8_t gga_altitude_ok;    /* ... an altitude: an empty field is unknown, not 0 m */
    uint8_t gga_sats_ok;        /* ... a count of satellites in use */
    uint32_t gga_count;         /* GGA sentences published so far */
    uint32_t rmc_count;         /* RMC sentences published so far */
    uint32_t rmc_void_count;    /* of them, with status V or mode N: no fix */
    uint32_t checksum_failures; /* sentences dropped: bad or missing checksum */

    struct
    {
        nmea_statement_t stat;
        char term_str[16];
        uint8_t term_long; /* the term had more characters than term_str holds */
        uint8_t term_pos;
        uint8_t term_num;
        uint8_t star;
        uint8_t crc_calc;
        uint8_t bad;     /* a control byte or a malformed time/date: drop it */
        uint8_t time_ok; /* the sentence's time field was present and well-formed */
        uint8_t date_ok; /* likewise its date field */
        uint8_t hours;   /* the sentence's time (GGA and RMC) */
        uint8_t minutes;
        uint8_t seconds;
        uint16_t millis;
        union
        {
            uint8_t dummy;
            struct
            {
                nmea_float_t latitude;
                nmea_float_t longitude;
                nmea_float_t altitude;
                nmea_float_t geo_sep;
                uint8_t sats_in_use;
                uint8_t fix;
                uint8_t hours;
                uint8_t minutes;
                uint8_t seconds;
                uint8_t altitude_ok;
                uint8_t sats_ok;
            } gga;
            struct
            {
                nmea_float_t dop_h;
                nmea_float_t dop_v;
                nmea_float_t dop_p;
                uint8_t fix_mode;
                uint8_t satellites_ids[12];
            } gsa;
            struct
            {
                uint8_t sats_in_view;
                uint8_t stat_num;
            } gsv;
            struct
            {
                uint8_t is_valid;
                uint8_t mode;
                uint8_t date;
                uint8_t month;
                uint8_t year;
                nmea_float_t speed;
                nmea_float_t course;
                nmea_float_t variation;
            } rmc;
        } data;
    } p;
} nmea_t;

uint8_t nmea_init(nmea_t* gh);
uint8_t nmea_process(nmea_t* gh, const void* data, size_t len);
uint8_t nmea_distance_bearing(nmea_float_t las, nmea_float_t los, nmea_float_t lae,
                              nmea_float_t loe, nmea_float_t* d, nmea_float_t* b);
nmea_float_t nmea_to_speed(nmea_float_t sik, nmea_speed_t ts);

#ifdef __cplusplus
}
#endif

#endif
