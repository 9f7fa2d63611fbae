// HTTP client of the admin API: bearer token on every call, any 401 signs out to /login.
import axios from 'axios';
import { getToken, signOut } from '../lib/storage';

export const http = axios.create({ baseURL: '/admin/api', timeout: 10000 });

http.interceptors.request.use((config) => {
  const token = getToken();
  if (token) config.headers.Authorization = `Bearer ${token}`;
  return config;
});

http.interceptors.response.use(
  (res) => res,
  (err) => {
    if (err.response && err.response.status === 401) {
      signOut();
      window.location.href = '/login';
    }
    return Promise.reject(err);
  },
);

// The envelope's `data` of a call.
export async function call(config) {
  const res = await http.request(config);
  return res.data ? res.data.data : undefined;
}

export const get = (url, params) => call({ method: 'get', url, params });
export const post = (url, data) => call({ method: 'post', url, data });
export const put = (url, data) => call({ method: 'put', url, data });
export const del = (url) => call({ method: 'delete', url });

// The envelope's `message` of a failed call, else the caller's fallback text.
export function errorText(err, fallback) {
  const m = err && err.response && err.response.data && err.response.data.message;
  return typeof m === 'string' && m ? m : fallback;
}
