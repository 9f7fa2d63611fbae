// CSV downloads: the file name the server gave, and the error text of a failed blob request.

// The name from a Content-Disposition header: filename* (UTF-8) first, then filename, else `fallback`.
export function dispositionName(header, fallback) {
  const text = typeof header === 'string' ? header : '';
  const star = /filename\*=UTF-8''([^;]+)/i.exec(text);
  if (star) {
    try {
      return decodeURIComponent(star[1]);
    } catch {
      // fall through to the plain name
    }
  }
  const plain = /filename="([^"]*)"/i.exec(text);
  return plain && plain[1] ? plain[1] : fallback;
}

// The envelope's message inside a failed blob reply, else `fallback`.
export async function blobErrorText(err, fallback) {
  const data = err && err.response && err.response.data;
  if (!data || typeof data.text !== 'function') return fallback;
  try {
    const m = JSON.parse(await data.text()).message;
    return typeof m === 'string' && m ? m : fallback;
  } catch {
    return fallback;
  }
}
