// The texts of the toolkit's error codes as VideoClass reports them
// ("Erro: " and the text on standard output), for callers that report
// failures in their own way.
#pragma once

// A static string; codes without a text of their own give "Unkown error.".
const char* VideoErrorMessage(int code);
