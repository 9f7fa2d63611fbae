// Entry: locale, routes, and one lazily loaded chunk per page so that /login loads little.
import { StrictMode, Suspense, lazy } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter, Navigate, Route, Routes } from 'react-router-dom';
import { App as AntApp, ConfigProvider } from 'antd';
import zhCN from 'antd/locale/zh_CN';
import { PageSpinner } from './components/PageSpinner';
import './index.css';

const Login = lazy(() => import('./pages/Login'));
const SignedIn = lazy(() => import('./pages/SignedIn'));
const Dashboard = lazy(() => import('./pages/Dashboard'));
const Gameplay = lazy(() => import('./pages/Gameplay'));
const Feedbacks = lazy(() => import('./pages/Feedbacks'));
const Admins = lazy(() => import('./pages/Admins'));
const AuditLogs = lazy(() => import('./pages/AuditLogs'));
const Alerts = lazy(() => import('./pages/Alerts'));

function Root() {
  return (
    <ConfigProvider locale={zhCN} button={{ autoInsertSpace: false }}>
      <AntApp>
        <BrowserRouter>
          <Suspense fallback={<PageSpinner />}>
            <Routes>
              <Route path="/login" element={<Login />} />
              <Route element={<SignedIn />}>
                <Route path="/" element={<Navigate to="/dashboard" replace />} />
                <Route path="/dashboard" element={<Dashboard />} />
                <Route path="/gameplay" element={<Gameplay />} />
                <Route path="/feedbacks" element={<Feedbacks />} />
                <Route path="/admins" element={<Admins />} />
                <Route path="/audit-logs" element={<AuditLogs />} />
                <Route path="/alerts" element={<Alerts />} />
              </Route>
              <Route path="*" element={null} />
            </Routes>
          </Suspense>
        </BrowserRouter>
      </AntApp>
    </ConfigProvider>
  );
}

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
