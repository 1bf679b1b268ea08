/*
 * Parses NMEA sentences from a byte stream into the fields of nmea_t. nmea_process collects
 * characters into a term; a ',' or '*' ends the term and sends it to the parser for the sentence's
 * kind, which writes to the scratch area `p`. At the line end the checksum is compared, and only
 * then are the scratch values copied to the public fields, so a reader between calls sees whole
 * sentences. The state lives in nmea_t, so input may be cut anywhere between calls, but nmea_init
 * must run first. The distance and speed helpers at the end use no parser state.
 */
#include "nmea.h"

#include <math.h>
#include <string.h>

/* term_str needs one byte more than this: a full term has its NUL written at index 15. */
#define TERM_MAX 15
#define CHAR_TO_NUM(c) ((uint8_t)((c) - '0'))
#define IS_DIGIT(c) ((c) >= '0' && (c) <= '9')

/* Two digits at `s` as a number; the caller has checked they are digits. */
static uint8_t prv_two_digits(const char* s)
{
    return (uint8_t)(10 * CHAR_TO_NUM(s[0]) + CHAR_TO_NUM(s[1]));
}

static uint8_t prv_all_digits(const char* s, int n)
{
    for (int i = 0; i < n; ++i)
        if (!IS_DIGIT(s[i]))
            return 0;
    return 1;
}

/* "hhmmss" optionally followed by '.' and 1 to 6 digits (receivers differ:
 * "083557.00", "083557.000000"); the milliseconds come from the first three.
 * 1 when well-formed, 0 when empty, -1 when malformed. */
static int prv_parse_time(nmea_t* gh, const char* t)
{
    if (*t == 0)
        return 0;
    if (!prv_all_digits(t, 6))
        return -1;
    uint16_t millis = 0;
    const char* f = t + 6;
    if (*f == '.')
    {
        int n = 0;
        for (++f; IS_DIGIT(*f) && n < 6; ++f, ++n)
            if (n < 3)
                millis = (uint16_t)(millis * 10 + CHAR_TO_NUM(*f));
        if (n == 0 || *f != 0)
            return -1;
        /* Pads a short fraction: ".5" reads as 5 and becomes 500, while ".123456" stops at 123. */
        for (; n < 3; ++n)
            millis = (uint16_t)(millis * 10);
    }
    else if (*f != 0)
        return -1;
    /* Written only once the whole field has passed. Only the shape is checked; whether the hour is
       below 24 is left to the user of the time, as Judge does through QTime. */
    gh->p.hours = prv_two_digits(t);
    gh->p.minutes = prv_two_digits(t + 2);
    gh->p.seconds = prv_two_digits(t + 4);
    gh->p.millis = millis;
    return 1;
}

/* Marks the sentence's time field: usable, absent or malformed (dropped). */
static void prv_time_field(nmea_t* gh, const char* t)
{
    const int r = gh->p.term_long ? -1 : prv_parse_time(gh, t); /* cut short: not a time */
    gh->p.time_ok = (uint8_t)(r > 0);
    /* An absent time leaves the sentence usable without one; a malformed one drops the whole
       sentence through `bad`. */
    if (r < 0)
        gh->p.bad = 1;
}

static uint8_t prv_clamp_u8(int32_t v)
{
    return (uint8_t)(v < 0 ? 0 : v > UINT8_MAX ? UINT8_MAX : v);
}

static const char* prv_skip_blanks(const char* s)
{
    while (*s == ' ')
        ++s;
    return s;
}

static int32_t prv_parse_number(const char* t)
{
    t = prv_skip_blanks(t);
    uint8_t minus = 0;
    if (*t == '-')
    {
        minus = 1;
        ++t;
    }
    int32_t res = 0;
    /* The limit keeps 10 * res + 9 within int32_t; once past it the value sticks at INT32_MAX,
       whose negation also fits. No digits give 0, so callers that must tell an empty field from a
       zero look at the text themselves. */
    for (; IS_DIGIT(*t); ++t)
        res = res > (INT32_MAX - 9) / 10 ? INT32_MAX : 10 * res + CHAR_TO_NUM(*t);
    return minus ? -res : res;
}

/* The longest leading decimal number, as strtod reads it but independent of
 * the process locale (a decimal comma locale must not change GPS values). */
static nmea_float_t prv_parse_float_number(const char* t)
{
    t = prv_skip_blanks(t);
    nmea_float_t sign = 1;
    if (*t == '-' || *t == '+')
        sign = (*t++ == '-') ? -1 : 1;
    nmea_float_t value = 0;
    uint8_t digits = 0;
    for (; IS_DIGIT(*t); ++t, ++digits)
        value = value * 10 + CHAR_TO_NUM(*t);
    if (*t == '.')
    {
        nmea_float_t scale = 0.1;
        for (++t; IS_DIGIT(*t); ++t, ++digits, scale *= 0.1)
            value += CHAR_TO_NUM(*t) * scale;
    }
    /* Without a digit before it an 'e' is no exponent, and an 'e' with no digits after it is
       ignored: "12e" is 12. */
    if (digits > 0 && (*t == 'e' || *t == 'E'))
    {
        const char* e = t + 1;
        int esign = 1;
        if (*e == '-' || *e == '+')
            esign = (*e++ == '-') ? -1 : 1;
        if (IS_DIGIT(*e))
        {
            int exp = 0;
            for (; IS_DIGIT(*e); ++e)
                exp = exp < 1000 ? exp * 10 + CHAR_TO_NUM(*e) : exp;
            value *= pow(10.0, esign * exp);
        }
    }
    return sign * value;
}

/* The field is degrees times 100 plus minutes: "4807.038" splits into 48 and 7.038 / 60, giving
   48.1173. The hemisphere letter in the next term sets the sign. */
static nmea_float_t prv_parse_lat_long(const char* t)
{
    const nmea_float_t v = prv_parse_float_number(t);
    const nmea_float_t deg = trunc(v / 100); /* whole degrees, no integer overflow */
    return deg + (v - deg * 100) / 60.0;
}

/* Letters after F wrap round (G gives 0), so prv_check_crc tests both characters with prv_is_hex
   first. */
static uint8_t prv_hex_digit(char c)
{
    if (IS_DIGIT(c))
        return CHAR_TO_NUM(c);
    if (c >= 'a' && c <= 'z')
        return (uint8_t)((c - 'a' + 10) % 16);
    if (c >= 'A' && c <= 'Z')
        return (uint8_t)((c - 'A' + 10) % 16);
    return 0;
}

static uint8_t prv_is_hex(char c)
{
    return (uint8_t)(IS_DIGIT(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

/* A "*" followed by exactly two hex digits that match the computed sum. */
static uint8_t prv_check_crc(nmea_t* gh)
{
    /* After '*' the term starts empty, so a length of 2 means exactly two characters followed it.
       "4A" gives 16 * 4 + 10 = 74. */
    if (!gh->p.star || gh->p.term_pos != 2 || !prv_is_hex(gh->p.term_str[0]) ||
        !prv_is_hex(gh->p.term_str[1]))
        return 0;
    const uint8_t crc =
        (uint8_t)(16 * prv_hex_digit(gh->p.term_str[0]) + prv_hex_digit(gh->p.term_str[1]));
    return crc == gh->p.crc_calc;
}

static uint8_t prv_is_upper(char c)
{
    return (uint8_t)(c >= 'A' && c <= 'Z');
}

/* "$TTxxx" with any two-letter talker TT (first six characters only) to the
 * kind of sentence: GP, GN, GL, GA, GB, BD, GQ all carry the same fields. */
static nmea_statement_t prv_statement(const char* t)
{
    if (t[0] != '$' || !prv_is_upper(t[1]) || !prv_is_upper(t[2]))
        return STAT_UNKNOWN;
    /* Packs the three letters into one number for the switch. A shorter term is still readable up
       to t[5], since the buffer was zeroed at '$' and is longer than that. */
    const uint32_t kind =
        ((uint32_t)(uint8_t)t[3] << 16) | ((uint32_t)(uint8_t)t[4] << 8) | (uint32_t)(uint8_t)t[5];
    switch (kind)
    {
    case ('G' << 16) | ('G' << 8) | 'A':
        return STAT_GGA;
    case ('G' << 16) | ('S' << 8) | 'A':
        return STAT_GSA;
    case ('G' << 16) | ('S' << 8) | 'V':
        return STAT_GSV;
    case ('R' << 16) | ('M' << 8) | 'C':
        return STAT_RMC;
    default:
        return STAT_UNKNOWN;
    }
}

static void prv_parse_gga(nmea_t* gh, const char* t)
{
    switch (gh->p.term_num)
    {
    case 1:
        prv_time_field(gh, t);
        break;
    case 2:
        gh->p.data.gga.latitude = prv_parse_lat_long(t);
        break;
    case 3:
        if (*t == 'S' || *t == 's')
            gh->p.data.gga.latitude = -gh->p.data.gga.latitude;
        break;
    case 4:
        gh->p.data.gga.longitude = prv_parse_lat_long(t);
        break;
    case 5:
        if (*t == 'W' || *t == 'w')
            gh->p.data.gga.longitude = -gh->p.data.gga.longitude;
        break;
    case 6:
        gh->p.data.gga.fix = prv_clamp_u8(prv_parse_number(t));
        break;
    case 7:
        gh->p.data.gga.sats_in_use = prv_clamp_u8(prv_parse_number(t));
        /* An empty field also parses as 0, so its presence is recorded apart from the value. */
        gh->p.data.gga.sats_ok = (uint8_t)(*prv_skip_blanks(t) != 0);
        break;
    case 9:
        gh->p.data.gga.altitude = prv_parse_float_number(t);
        gh->p.data.gga.altitude_ok = (uint8_t)(*prv_skip_blanks(t) != 0);
        break;
    case 11:
        gh->p.data.gga.geo_sep = prv_parse_float_number(t);
        break;
    default:
        break;
    }
}

static void prv_parse_gsa(nmea_t* gh, const char* t)
{
    const uint8_t n = gh->p.term_num;
    /* Terms 3 to 14 fill the twelve satellite slots 0 to 11; an empty slot gives 0. */
    if (n == 2)
        gh->p.data.gsa.fix_mode = prv_clamp_u8(prv_parse_number(t));
    else if (n >= 3 && n <= 14)
        gh->p.data.gsa.satellites_ids[n - 3] = prv_clamp_u8(prv_parse_number(t));
    else if (n == 15)
        gh->p.data.gsa.dop_p = prv_parse_float_number(t);
    else if (n == 16)
        gh->p.data.gsa.dop_h = prv_parse_float_number(t);
    else if (n == 17)
        gh->p.data.gsa.dop_v = prv_parse_float_number(t);
}

static void prv_parse_gsv(nmea_t* gh, const char* t)
{
    if (gh->p.term_num == 2)
        gh->p.data.gsv.stat_num = prv_clamp_u8(prv_parse_number(t));
    else if (gh->p.term_num == 3)
        gh->p.data.gsv.sats_in_view = prv_clamp_u8(prv_parse_number(t));
}

static void prv_parse_rmc(nmea_t* gh, const char* t)
{
    switch (gh->p.term_num)
    {
    case 1:
        prv_time_field(gh, t);
        break;
    case 2:
        gh->p.data.rmc.is_valid = (uint8_t)(*t == 'A');
        break;
    case 7:
        gh->p.data.rmc.speed = prv_parse_float_number(t);
        break;
    case 8:
        gh->p.data.rmc.course = prv_parse_float_number(t);
        break;
    case 9:
        if (*t == 0)
            break; /* no date (no fix yet): nothing to publish */
        if (!prv_all_digits(t, 6) || t[6] != 0)
        {
            gh->p.bad = 1;
            break;
        }
        /* For an empty date this stays 0: the sentence is still published, but with
           rmc_datetime_ok at 0. "230394" gives day 23, month 3, year 94. */
        gh->p.date_ok = 1;
        gh->p.data.rmc.date = prv_two_digits(t);
        gh->p.data.rmc.month = prv_two_digits(t + 2);
        gh->p.data.rmc.year = prv_two_digits(t + 4);
        break;
    case 10:
        gh->p.data.rmc.variation = prv_parse_float_number(t);
        break;
    case 11:
        if (*t == 'W' || *t == 'w')
            gh->p.data.rmc.variation = -gh->p.data.rmc.variation;
        break;
    case 12: /* NMEA 2.3+: A autonomous, D differential, E estimated, N not valid, ... */
        /* A sentence without this term keeps the mode 0 from the reset at '$', which is not 'N',
           so older receivers are judged by the status alone. */
        gh->p.data.rmc.mode = (uint8_t)*t;
        break;
    default:
        break;
    }
}

static void prv_parse_term(nmea_t* gh)
{
    const char* t = gh->p.term_str;
    /* Term 0 fixes the kind for all later terms; a sentence of another kind is read through
       without storing any fields. */
    if (gh->p.term_num == 0)
    {
        gh->p.stat = prv_statement(t);
        return;
    }
    switch (gh->p.stat)
    {
    case STAT_GGA:
        prv_parse_gga(gh, t);
        break;
    case STAT_GSA:
        prv_parse_gsa(gh, t);
        break;
    case STAT_GSV:
        prv_parse_gsv(gh, t);
        break;
    case STAT_RMC:
        prv_parse_rmc(gh, t);
        break;
    default:
        break;
    }
}

static void prv_copy_from_tmp_memory(nmea_t* gh)
{
    switch (gh->p.stat)
    {
    case STAT_GGA:
        gh->latitude = gh->p.data.gga.latitude;
        gh->longitude = gh->p.data.gga.longitude;
        gh->altitude = gh->p.data.gga.altitude;
        gh->geo_sep = gh->p.data.gga.geo_sep;
        gh->sats_in_use = gh->p.data.gga.sats_in_use;
        gh->fix = gh->p.data.gga.fix;
        /* Without a time the previous hours, minutes and seconds stay, and gga_time_ok tells a
           reader they are not from this sentence. */
        if (gh->p.time_ok)
        {
            gh->hours = gh->p.hours;
            gh->minutes = gh->p.minutes;
            gh->seconds = gh->p.seconds;
        }
        gh->gga_time_ok = gh->p.time_ok;
        gh->gga_altitude_ok = gh->p.data.gga.altitude_ok;
        gh->gga_sats_ok = gh->p.data.gga.sats_ok;
        ++gh->gga_count;
        break;
    case STAT_GSA:
        gh->dop_h = gh->p.data.gsa.dop_h;
        gh->dop_v = gh->p.data.gsa.dop_v;
        gh->dop_p = gh->p.data.gsa.dop_p;
        gh->fix_mode = gh->p.data.gsa.fix_mode;
        memcpy(gh->satellites_ids, gh->p.data.gsa.satellites_ids, sizeof(gh->satellites_ids));
        break;
    case STAT_GSV:
        gh->sats_in_view = gh->p.data.gsv.sats_in_view;
        break;
    case STAT_RMC:
        gh->is_valid = gh->p.data.rmc.is_valid;
        gh->rmc_mode = gh->p.data.rmc.mode;
        if (gh->p.date_ok)
        {
            gh->date = gh->p.data.rmc.date;
            gh->month = gh->p.data.rmc.month;
            gh->year = gh->p.data.rmc.year;
        }
        /* Kept apart from the GGA's time so that HasFix can tell whether both sentences describe
           the same second. */
        if (gh->p.time_ok)
        {
            gh->rmc_hours = gh->p.hours;
            gh->rmc_minutes = gh->p.minutes;
            gh->rmc_seconds = gh->p.seconds;
            gh->rmc_millis = gh->p.millis;
        }
        gh->rmc_datetime_ok = (uint8_t)(gh->p.time_ok && gh->p.date_ok);
        ++gh->rmc_count;
        if (!gh->is_valid || gh->rmc_mode == 'N')
            ++gh->rmc_void_count;
        gh->speed = gh->p.data.rmc.speed;
        gh->course = gh->p.data.rmc.course;
        gh->variation = gh->p.data.rmc.variation;
        break;
    default:
        break;
    }
}

/* Adds a character to the current term; characters past 15 are dropped.
 * The NUL behind the term is written only when the term is used
 * (prv_term_end): the bytes in between would overwrite it anyway. */
static void prv_term_add(nmea_t* gh, char c)
{
    if (gh->p.term_pos < TERM_MAX)
        gh->p.term_str[gh->p.term_pos++] = c;
}

static void prv_term_end(nmea_t* gh)
{
    gh->p.term_str[gh->p.term_pos] = 0;
}

static void prv_term_next(nmea_t* gh)
{
    gh->p.term_str[0] = 0;
    gh->p.term_pos = 0;
    gh->p.term_long = 0;
    ++gh->p.term_num;
}

uint8_t nmea_init(nmea_t* gh)
{
    memset(gh, 0, sizeof(*gh));
    return 1;
}

uint8_t nmea_process(nmea_t* gh, const void* data, size_t len)
{
    const uint8_t* d = (const uint8_t*)data;
    const uint8_t* const end = d + len;
    while (d < end)
    {
        /* The comparison below is unsigned, so bytes from 0x80 up are handled as field characters
           too and enter the checksum. */
        const char c = (char)*d++;
        /* Field characters (digits, letters, '.', '-') all sort above ','. */
        if ((uint8_t)c > ',')
        {
            if (!gh->p.star) /* no checksum after '*' */
                gh->p.crc_calc ^= (uint8_t)c;
            if (gh->p.term_pos < TERM_MAX)
                gh->p.term_str[gh->p.term_pos++] = c;
            else
                gh->p.term_long = 1;
            continue;
        }
        switch (c)
        {
        case '$':
            /* Restarts from any state, dropping an unfinished sentence without counting a failure;
               the published fields are untouched. The '$' joins the term but not the checksum,
               which NMEA takes between '$' and '*'. */
            memset(&gh->p, 0, sizeof(gh->p));
            prv_term_add(gh, c);
            break;
        case ',':
            prv_term_end(gh);
            prv_parse_term(gh);
            gh->p.crc_calc ^= (uint8_t)c;
            prv_term_next(gh);
            break;
        case '*':
            /* The last field has no comma behind it, so it is parsed here. The '*' itself is not
               summed, and `star` stops the sum for the two digits that follow. */
            prv_term_end(gh);
            prv_parse_term(gh);
            gh->p.star = 1;
            prv_term_next(gh);
            break;
        case '\r':
        case '\n': /* CR LF, or LF alone as some receivers and adapters send */
            prv_term_end(gh);
            /* The reset below brings the LF of a CR LF pair here, so it is not counted as a second
               sentence with a bad checksum. */
            if (gh->p.term_str[0] == 0 && gh->p.term_num == 0)
                break; /* a CR outside any sentence */
            /* A sentence marked `bad` whose checksum matches is dropped without raising
               checksum_failures. */
            if (!prv_check_crc(gh))
                ++gh->checksum_failures;
            else if (!gh->p.bad)
                prv_copy_from_tmp_memory(gh);
            gh->p.stat = STAT_UNKNOWN; /* one sentence, one publication */
            gh->p.term_num = 0;
            gh->p.term_pos = 0;
            break;
        default: /* other control or punctuation bytes */
            /* A NUL or another control byte leaves the XOR unchanged or
             * is line noise: the sentence cannot be trusted. */
            if ((uint8_t)c < 0x20)
                gh->p.bad = 1;
            if (!gh->p.star)
                gh->p.crc_calc ^= (uint8_t)c;
            prv_term_add(gh, c);
            break;
        }
    }
    return 1;
}

/* Takes degrees and treats the Earth as a sphere. Either result pointer may be NULL, but with both
   NULL it returns 0. */
uint8_t nmea_distance_bearing(nmea_float_t las, nmea_float_t los, nmea_float_t lae,
                              nmea_float_t loe, nmea_float_t* d, nmea_float_t* b)
{
    const nmea_float_t k = 0.01745329251994;
    if (d == NULL && b == NULL)
        return 0;
    /* Taken before the coordinates are turned into radians in place; afterwards the factor would
       be applied twice. */
    const nmea_float_t df = (lae - las) * k;
    const nmea_float_t dfi = (loe - los) * k;
    las *= k;
    los *= k;
    lae *= k;
    loe *= k;
    if (d != NULL)
    {
        /* The haversine formula, where 12742 is the Earth's diameter in km and the result is in
           metres: one degree of latitude gives about 111195. */
        const nmea_float_t a =
            sin(df / 2) * sin(df / 2) + sin(dfi / 2) * sin(dfi / 2) * cos(las) * cos(lae);
        *d = 12742 * atan2(sqrt(a), sqrt(1 - a)) * 1000;
    }
    if (b != NULL)
    {
        /* The course at the starting point, from -180 to 180 degrees; adding 360 to negative ones
           makes -90 into 270. */
        const nmea_float_t y = sin(loe - los) * cos(lae);
        const nmea_float_t x = cos(las) * sin(lae) - sin(las) * cos(lae) * cos(loe - los);
        *b = atan2(y, x) * 57.29577951308232;
        if (*b < 0)
            *b += 360;
    }
    return 1;
}

nmea_float_t nmea_to_speed(nmea_float_t sik, nmea_speed_t ts)
{
    /* Indexed by nmea_speed_t, so the order here must follow that enum: index 1 turns 10 into
       18.52. */
    static const nmea_float_t factors[] = {0.000514, 1.852, 0.5144, 30.87, 0.0003197,
                                           1.151,    1.688, 101.3,  32.4,  1944,
                                           194.4,    52.14, 3128,   177.7, 1};
    if ((int)ts < 0 || (int)ts >= (int)(sizeof(factors) / sizeof(factors[0])))
        return 0;
    return sik * factors[ts];
}
