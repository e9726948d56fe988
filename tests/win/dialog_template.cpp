#include "dialog_template.h"

#include <cstring>

namespace {

class Reader {
public:
    Reader(const BYTE* data, size_t size) : m_data(data), m_size(size) {}

    bool ok() const { return m_ok; }
    template <class T>
    T read() {
        T value{};
        if (m_position + sizeof(T) > m_size) {
            m_ok = false;
            return value;
        }
        std::memcpy(&value, m_data + m_position, sizeof(T));
        m_position += sizeof(T);
        return value;
    }
    std::wstring string() {
        std::wstring text;
        for (WCHAR c; m_ok && (c = read<WCHAR>()) != 0;) text += c;
        return text;
    }
    // A string, or 0xFFFF and a number; numbers go to *ordinal.
    std::wstring stringOrOrdinal(int* ordinal) {
        const size_t start = m_position;
        if (read<WORD>() == 0xFFFF) {
            *ordinal = read<WORD>();
            return std::wstring();
        }
        m_position = start;
        *ordinal = -1;
        return string();
    }
    void alignTo32() { m_position = (m_position + 3) & ~static_cast<size_t>(3); }
    void skip(size_t bytes) { m_position += bytes; }

private:
    const BYTE* m_data;
    size_t m_size;
    size_t m_position = 0;
    bool m_ok = true;
};

std::wstring PredefinedClass(int atom) {
    switch (atom) {
        case 0x80: return L"Button";
        case 0x81: return L"Edit";
        case 0x82: return L"Static";
        case 0x83: return L"ListBox";
        case 0x84: return L"ScrollBar";
        case 0x85: return L"ComboBox";
        default: return L"#" + std::to_wstring(atom);
    }
}

}  // namespace

bool ParseDialogTemplate(const BYTE* data, size_t size, DialogTemplate* dialog) {
    Reader in(data, size);
    *dialog = DialogTemplate();
    const WORD first = in.read<WORD>();
    const WORD second = in.read<WORD>();
    dialog->extended = first == 1 && second == 0xFFFF;
    WORD count = 0;
    if (dialog->extended) {
        in.read<DWORD>();  // help id
        dialog->exStyle = in.read<DWORD>();
        dialog->style = in.read<DWORD>();
    } else {
        dialog->style = MAKELONG(first, second);
        dialog->exStyle = in.read<DWORD>();
    }
    count = in.read<WORD>();
    dialog->x = in.read<short>();
    dialog->y = in.read<short>();
    dialog->cx = in.read<short>();
    dialog->cy = in.read<short>();
    int ordinal = -1;
    dialog->menu = in.stringOrOrdinal(&ordinal);
    dialog->className = in.stringOrOrdinal(&ordinal);
    dialog->title = in.string();
    if (dialog->style & DS_SETFONT) {
        dialog->pointSize = in.read<WORD>();
        if (dialog->extended) {
            dialog->weight = in.read<WORD>();
            dialog->italic = in.read<BYTE>();
            dialog->charset = in.read<BYTE>();
        }
        dialog->typeface = in.string();
    }
    for (WORD i = 0; i < count && in.ok(); ++i) {
        in.alignTo32();
        DialogItem item = {};
        if (dialog->extended) {
            in.read<DWORD>();  // help id
            item.exStyle = in.read<DWORD>();
            item.style = in.read<DWORD>();
        } else {
            item.style = in.read<DWORD>();
            item.exStyle = in.read<DWORD>();
        }
        item.x = in.read<short>();
        item.y = in.read<short>();
        item.cx = in.read<short>();
        item.cy = in.read<short>();
        item.id = dialog->extended ? in.read<int32_t>() : in.read<short>();
        int classAtom = -1;
        item.className = in.stringOrOrdinal(&classAtom);
        if (classAtom >= 0) item.className = PredefinedClass(classAtom);
        item.text = in.stringOrOrdinal(&item.textOrdinal);
        in.skip(in.read<WORD>());  // creation data
        dialog->items.push_back(item);
    }
    return in.ok();
}
