/* The vendor USB spectrometer library as the USB driver uses it.
 * Every call takes the device index and an error-code out-parameter first;
 * usbspec_get_error_string turns an error code into text, and the text for a
 * call without error contains "Success". */
#ifndef FSDAQ_USBSPEC_H
#define FSDAQ_USBSPEC_H

#ifdef __cplusplus
extern "C" {
#endif

int usbspec_open_spectrometer(int index, int* error_code);
int usbspec_close_spectrometer(int index, int* error_code);
int usbspec_get_serial_number(int index, int* error_code, char* buffer, int buffer_length);
int usbspec_get_model(int index, int* error_code, char* buffer, int buffer_length);
void usbspec_set_trigger_mode(int index, int* error_code, int mode);
long usbspec_get_buffer_capacity_minimum(int index, int* error_code);
void usbspec_set_buffer_capacity(int index, int* error_code, long capacity);
long usbspec_get_min_integration_time_microsec(int index, int* error_code);
void usbspec_set_integration_time_microsec(int index, int* error_code, unsigned long microsec);
int usbspec_get_formatted_spectrum_length(int index, int* error_code);
void usbspec_clear_buffer(int index, int* error_code);
int usbspec_get_formatted_spectrum(int index, int* error_code, double* buffer, int buffer_length);
int usbspec_get_wavelengths(int index, int* error_code, double* wavelengths, int length);
void usbspec_set_tec_temperature(int index, int* error_code, double degrees_celsius);
void usbspec_set_tec_enable(int index, int* error_code, unsigned char enable);
double usbspec_read_tec_temperature(int index, int* error_code);
int usbspec_get_error_string(int error_code, char* buffer, int buffer_length);

#ifdef __cplusplus
}
#endif

#endif
